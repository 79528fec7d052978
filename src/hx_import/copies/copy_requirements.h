// What an import needs of this server before it copies anything from a source, checked before
// its first item, so that an import that cannot copy its sites writes nothing at all.
#pragma once

namespace hx::import {

class Importer;

// Raises the administrator's message when the attempt would copy from the source (a chosen site
// whose files are there, or a mailbox whose mail is, that no earlier attempt finished) and this
// server's rsync cannot receive such a copy.
void require_copy_tools(const Importer& importer);

}  // namespace hx::import
