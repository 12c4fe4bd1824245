// Process settings: the one settings record with its defaults, filled from the command line and
// an INI file at start, and the base folder the process works in.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qrv::config {

struct Configuration {
    std::string BasePath;      // "basepath": the folder holding "templates" and "static"
    std::int32_t Port = 8080;  // "port"
    std::string Host;          // "host": empty listens on every interface
    std::string DataDir;       // "data-dir"
    bool Debug = false;        // "debug": log lines also name the source file and line
    // "trusted-proxies": addresses or prefixes of reverse proxies whose X-Forwarded-For names
    // the client (separated by commas); empty: none, the header is never believed.
    std::string TrustedProxies;
};

// Fills the settings (command line over INI file over defaults), checks the base path and makes
// it the working directory. Returns the error of a source that failed to load; ends the process
// itself on a bad command line (status 2) and on a bad base path (status 1). Runs once, first.
std::expected<void, std::string> Load();

// A copy of the settings; the defaults until Load has run.
Configuration GetConfiguration();
// The base path in effect (an absolute path once Load has run).
std::string GetBasePath();
// The build's version text.
std::string GetBuildVersion();

}  // namespace qrv::config
