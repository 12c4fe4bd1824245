// Error pages for the tests of this package. Parsed templates are cached by name for the whole
// process, so every test of this binary that renders an error page uses these same two files
// (the page-printing tests compare whole bodies against them).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "web/templates/templates.h"

namespace qrv::web::handler::testpages {

inline std::filesystem::path& errorPagesBase() {
    static std::filesystem::path p;
    return p;
}

// Writes "error" ("Title|Message", and "|sign in" where it offers signing in) and "modal/error" ("modal:Title") below a fresh folder and
// points the templates there.
inline void UseErrorPages() {
    namespace fs = std::filesystem;
    errorPagesBase() = fs::temp_directory_path() / ("qrv-handler-errors-" + std::to_string(::getpid()));
    const std::pair<const char*, const char*> files[] = {
        {"error", R"({{.Title}}|{{.Message}}{{if .OfferSignIn}}|sign in{{end}})"},
        {"modal/error", R"(modal:{{.Title}})"},
    };
    for (const auto& [name, text] : files) {
        fs::path file = errorPagesBase() / "templates" / (std::string(name) + ".tmpl");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    templates::SetBasePathSource([] { return errorPagesBase().string(); });
}

inline void DropErrorPages() {
    templates::SetBasePathSource(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(errorPagesBase(), ignored);
}

}  // namespace qrv::web::handler::testpages
