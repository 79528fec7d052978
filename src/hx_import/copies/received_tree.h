// A tree copied from a source as the receiver got it (base/copy_receiver.h): its root-owned 0700
// parent beside the site's folder, root's take-over of what the receiver's uid wrote, and the
// merge of the taken tree into the site's folder.
#pragma once

#include <string>

namespace hx::import {

// A new name for a receiving folder's parent in `site_path`'s folder, on the same file system as
// the site, so that the tree moves into place by rename.
std::string new_receiving_parent(const std::string& site_path);

// Makes `parent` owned by root, mode 0700; it must not exist yet.
void make_receiving_parent(const std::string& parent);

// Gives everything below and at `folder` to root:root without following a link, and clears the
// bits that the copy never keeps (others' write, setuid, setgid). Raises Error, naming the first
// path, when an entry cannot be taken over or is a file with a name outside the tree (which the
// site's owner would be given too); hard links whose every name lies in the tree are kept.
void take_over(const std::string& folder);

// Moves what `from` holds into `to` as rsync's merge without --delete would leave it: an entry
// that `to` lacks moves by rename, whole; a folder that both hold is merged, taking `from`'s mode
// and times; any other entry of `to` (a link among them) is replaced. `from` is gone after.
// Raises Error on a failure.
void merge_into(const std::string& from, const std::string& to);

}  // namespace hx::import
