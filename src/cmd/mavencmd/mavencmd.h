// `tav maven keystore`: the key servers and public keys a Maven repository
// trusts when it verifies artifact signatures. The format group `maven`
// receives the group as a subcommand.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::mavencmd {

std::unique_ptr<command::Command> NewKeystore(const std::shared_ptr<cmdutil::Factory>& factory);

// The largest public key text read, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 65536;
// The armor header line an ASCII-armored OpenPGP public key begins with.
inline constexpr const char* kPublicKeyHeader = "-----BEGIN PGP PUBLIC KEY BLOCK-----";

// The key text of r without surrounding white space: a usage error when it
// is larger than kMaxKeyBytes or does not begin with kPublicKeyHeader.
base::Result<std::string> readKey(base::Reader& r);

}  // namespace tav::mavencmd
