// Command-line source of the configuration registry: every setting becomes an option of an
// option set, and the process arguments are parsed into the settings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keyloom/keyloom.h"

namespace qrv::platform::flag {
class FlagSet;
}

namespace qrv::keyloom::sources::flag {

// Gives the arguments to parse (without the program name).
using ArgLoader = std::function<std::vector<std::string>()>;

// The process arguments without the program name.
std::vector<std::string> standardLoader();

// The source over the process-wide option set (exit-on-error) with the process arguments.
std::shared_ptr<Source> New();

// The source over the given option set, which must outlive it; the loader defaults to the
// process arguments.
std::shared_ptr<Source> FromFlagSet(platform::flag::FlagSet& set, ArgLoader loader = standardLoader);

}  // namespace qrv::keyloom::sources::flag
