// The print views of test sequences: the list of a project's test sequences, and one version of
// a test sequence, each in the frame of print views (or its content alone for a fragment
// request).
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::printing {

namespace http = qrv::platform::http;

// GET ".../testsequences/print": every test sequence of the project, sorted by name, each in
// its newest version, read as outlines in a fixed number of statements. Needs DisplayProject.
class SequencesListGet final : public Handler {
public:
    explicit SequencesListGet(std::shared_ptr<store::SequenceOutlineLister> lister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::SequenceOutlineLister> lister_;
};

// GET ".../testsequences/:testsequence/print": the version "version" names (the newest when
// absent), with the steps of every case it runs. Needs DisplayProject.
class SequenceGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

}  // namespace qrv::web::handler::printing
