// The pages of one test sequence: the show page of a version with its comments, the form for a
// new sequence, the edit form of the newest version and the history of all versions.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET …/testsequences/:testsequence/: the version the form value "version" names (the newest
// when absent) with the sequence's comments; needs DisplayProject.
class ShowSequenceGet final : public Handler {
public:
    explicit ShowSequenceGet(std::shared_ptr<store::TestCommentLister> commentStore);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCommentLister> comments_;
};

// GET …/testsequences/new: the form with every test case of the project to choose from (needs
// CreateSequence). The cases are read as summaries, in a fixed number of statements.
class CreateSequenceGet final : public Handler {
public:
    explicit CreateSequenceGet(std::shared_ptr<store::CaseSummaryLister> lister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseSummaryLister> lister_;
};

// GET …/testsequences/:testsequence/edit: the newest version only (needs EditSequence); any other
// "version" is the 400 "Invalid test sequence version.".
class EditSequenceGet final : public Handler {
public:
    explicit EditSequenceGet(std::shared_ptr<store::CaseSummaryLister> t);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseSummaryLister> t_;
};

// GET …/testsequences/:testsequence/history (needs DisplayProject).
class HistorySequenceGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

}  // namespace qrv::web::handler::display
