// The rules a new owner name (of a user or a group) meets besides being free: it must stay the
// same text on every road it takes (the session cookie, the address of its projects, its data
// folder), so that it names exactly its owner there.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace qrv::web::handler::creation {

// The first path segments the route table serves at the root ("about", "static", ...): an owner
// of such a name would have addresses that answer another page. The route table fills the set
// once it has registered every route, before any request is served.
using RootSegments = std::set<std::string, std::less<>>;

// Why a new owner name is refused; None for a name that passes.
enum class OwnerNameProblem {
    None,
    InvalidUTF8,        // not valid UTF-8: its text form would name another owner
    ControlCharacter,   // holds a control character
    Slash,              // holds "/", which splits its addresses
    RootSegment,        // equals a first path segment the route table serves
    TooLongForSession,  // a session cookie could not carry it
    TooLongForFolder,   // its escaped data folder name passes the file system's limit
};

// The first rule the name breaks, in the order of the enumeration.
OwnerNameProblem CheckOwnerName(std::string_view name, const RootSegments& root);

// Whether the text holds an invisible format character (zero-width, text direction, ...).
bool HoldsFormatCharacter(std::string_view text);

}  // namespace qrv::web::handler::creation
