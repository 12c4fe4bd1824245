/*
 * Answers label requests for projects, test cases and test sequences, and on POST replaces the
 * whole list. Each handler first needs its entity in the context, then the permission; a POST
 * reads the body only after both. The context's copy may be stale by the time of saving, so a
 * change reads the entity again from the store and replaces just its Labels. Cases and sequences
 * share relabel for this, while projects hand a lambda to ChangeProject. A successful change ends
 * in a bare 200.
 */
#include "web/handler/json/labels.h"

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "web/errors/errors.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"
#include "web/handler/guard.h"
#include "web/handler/resave.h"
#include "web/handler/body.h"
#include "web/handler/lookups.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::json {

namespace json = qrv::platform::json;
using Labels = json::List<domain::project::Label>;

namespace {

// The list keeps two empty forms apart in the answer: one never given is written as null, an
// emptied one as []. No header is set here.
Status writeLabels(http::ResponseWriter& w, const Labels& labels) {
    QRV_RETURN_IF_ERROR(w.Write(json::Marshal(labels)));
    return {};
}

// The first JSON value of the body as a label list; anything else is the 400 answer, and the
// caller stores nothing.
std::expected<Labels, errors::Error> decodeLabels(const http::Request& r,
                                                  std::source_location where = std::source_location::current()) {
    // The lambda runs when decoding fails. The location is a default argument, so it is taken
    // where decodeLabels is called and the refusal points at the handler instead of this helper.
    return DecodeBody<Labels>(r, [&](const json::Error& cause) {
        return BodyRefusal(r, cause.Text(), "Couldn't save labels.",
                           "We were unable to decode the change to labels send in your request. "
                           "This ist most likely a bug. If you want ",
                           "Couldn't read labels from request.", where);
    });
}

errors::Error gone(const http::Request& r, std::string_view title, std::string_view what, std::string log,
                   std::source_location where) {
    // The text is built around the given noun: "test case" gives "The test case was deleted or
    // renamed while you were changing its labels".
    return errors::ConstructStd(409, title,
                                "The " + std::string(what) +
                                    " was deleted or renamed while you were changing its labels, so the labels "
                                    "were not saved. Please reload the page.",
                                &r)
        .WithLog(log)
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace

Status ProjectLabelsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // This must stay ahead of the rest, because the project is dereferenced below; without one,
    // the answer is the error kept in the context.
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    return writeLabels(w, e.Project->Labels);
}

Status CaseLabelsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Case) return e.Err;
    // Reading a case's labels rests on the right to see its project.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    return writeLabels(w, e.Case->Labels);
}

ProjectLabelsPost::ProjectLabelsPost(std::shared_ptr<store::ProjectAdder> ps,
                                     std::shared_ptr<store::ProjectStore> projects)
    : ps_(std::move(ps)), projects_(std::move(projects)) {
    // Serve dereferences both stores with no check of its own, so they are required here.
    RequireAll("ProjectLabelsPost needs a project store", ps_, projects_);
}

Status ProjectLabelsPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    // Changing a project's labels takes the same right as changing those of a case.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditCase));
    QRV_TRY(auto labels, decodeLabels(r));
    // The count is checked before the texts, and both before the save, so one bad label leaves the
    // stored list as it was.
    QRV_RETURN_IF_ERROR(CheckCount(r, "labels", labels.size(), kMaxProjectLabels));
    for (const auto& l : labels) {
        QRV_RETURN_IF_ERROR(CheckTexts(
            r, {{"Name", l.Name, kMaxLineBytes}, {"Description", l.Description}, {"Color", l.Color, kMaxLineBytes}}));
    }

    // The list is moved out of the captured variable, so the lambda delivers it only on its first
    // call.
    auto saved = ChangeProject(
        r, e.Project->ID(), *projects_, *ps_,
        [&labels](domain::project::Project& fresh) -> Status {
            fresh.Labels = std::move(labels);
            return {};
        },
        "its labels");
    if (!saved) return saved;
    w.WriteHeader(200);
    return {};
}

namespace {

// The test's labels replaced by the posted list on the test as stored now, read again under its
// update lock, so that a version another request added meanwhile is kept; a test that is gone
// or renamed by then is 409 and nothing is stored.
template <class Test, class Reader, class Adder>
Status relabel(http::ResponseWriter& w, const http::Request& r, const Test& loaded, domain::test::TestKind kind,
               Reader& reader, Adder& adder, std::string_view what, std::string_view title) {
    // Decoding comes before the lock, so a malformed body never waits for it or holds it.
    QRV_TRY(auto labels, decodeLabels(r));
    {
        // The lock is keyed by kind and Id and lasts to the end of this block, covering the read,
        // the change and the write. It is released before the 200 is written.
        QRV_TRY(auto held, Hold(locks::Process().ForTest(kind, loaded.Id), r));
        QRV_TRY(auto fresh, reader.Get(loaded.ID()));
        // The lookup goes by ID(), the lock by Id. If "Login" was deleted and another "Login" with
        // a different Id now has its name, Get finds that one, and this comparison keeps the
        // labels from landing on it.
        if (!fresh || fresh->Id != loaded.Id) {
            return Fail(gone(r, title, what,
                             "The " + std::string(what) + " " + loaded.ID().String() +
                                 " was no longer stored under its name when its labels were to be saved.",
                             std::source_location::current()));
        }
        fresh->Labels = std::move(labels);
        // A test deleted or renamed by the time of the write is the store's refusal: 409 naming it.
        if (auto st = adder.Add(*fresh); !st) {
            return Fail(StoreFailure(r, st.error(), title, "We were unable to save the labels. This is our fault.",
                                     "Error while trying to store the labels of a test."));
        }
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace

namespace {

// A case read again as its outline: the store keeps the versions it holds, so a relabelled case
// needs none of their content.
struct outlineGetter {
    // Borrowed from the handler, so the getter must not outlive it; Serve keeps it on the stack
    // for one call.
    store::CaseOutlineReader& reader;
    std::expected<std::optional<domain::test::Case>, errors::Error> Get(const domain::id::TestID& id) {
        QRV_TRY(auto outline, reader.GetCaseOutline(id));
        // An absent outline stays an empty optional and not an error, which relabel turns into its
        // 409.
        if (!outline) return std::optional<domain::test::Case>{};
        return std::optional<domain::test::Case>(std::move(*OutlinedCase(std::move(*outline))));
    }
};

}  // namespace

CaseLabelsPost::CaseLabelsPost(std::shared_ptr<store::TestCaseAdder> ta,
                               std::shared_ptr<store::CaseOutlineReader> cases)
    : ta_(std::move(ta)), cases_(std::move(cases)) {
    RequireAll("CaseLabelsPost needs a case store", ta_, cases_);
}

Status CaseLabelsPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditCase));
    outlineGetter reader{*cases_};
    // The title heads both refusals: the one for a case not found again and the one for a failed
    // write.
    return relabel(w, r, *e.Case, domain::test::TestKind::Case, reader, *ta_, "test case", "The test case is gone");
}

Status SequenceLabelsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    return writeLabels(w, e.Sequence->Labels);
}

SequenceLabelsPost::SequenceLabelsPost(std::shared_ptr<store::TestSequenceAdder> ta,
                                       std::shared_ptr<store::TestSequenceGetter> sequences)
    : ta_(std::move(ta)), sequences_(std::move(sequences)) {
    RequireAll("SequenceLabelsPost needs a sequence store", ta_, sequences_);
}

Status SequenceLabelsPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditSequence));
    // The sequence store is passed as the reader itself, with no adapter such as cases use.
    return relabel(w, r, *e.Sequence, domain::test::TestKind::Sequence, *sequences_, *ta_, "test sequence",
                   "The test sequence is gone");
}

}  // namespace qrv::web::handler::json
