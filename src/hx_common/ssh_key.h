// The plug-in's own SSH key pair, made on first use.
#pragma once

#include <string>

namespace hx::common {

// The public key line of KEY + ".pub", creating the pair with ssh-keygen while KEY is missing;
// "" when the public file cannot be read.
std::string pubkey();

}  // namespace hx::common
