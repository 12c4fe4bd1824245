/*
 * Applies an edit to a test case: the form is decoded and checked, the stored case is read again
 * under a lock, and the edit is refused if that case has moved on since it was loaded. Comparison
 * helpers then decide whether the content differs from the newest version; if so a new version is
 * put in front, and a changed name is handled independently of that. The store is written while
 * the locks are held, and the page is rendered after they are released. The code relies on
 * versions being ordered newest first.
 */
#include "web/handler/update/cases.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "web/handler/answers.h"
#include "web/handler/body.h"
#include "web/handler/guard.h"
#include "web/handler/locking.h"
#include "web/handler/lookups.h"
#include "web/handler/shared/showpages.h"
#include "web/handler/texts.h"
#include "web/locks/locks.h"
#include "web/httputil/headers.h"

namespace qrv::web::handler::update {

namespace test = domain::test;
namespace http = platform::http;
using shared::TestCaseInput;

namespace {

// Ties the JSON keys of the body to the struct's members. A new form field has to be added here as
// well as to the struct to be read.
constexpr json::Record editInputFields{"testCaseEditInput", json::Field{"IsMinor", &testCaseEditInput::IsMinor},
                                       json::Field{"InputCommitMessage", &testCaseEditInput::InputCommitMessage},
                                       json::Field{"Data", &testCaseEditInput::Data},
                                       json::Field{"BaseVersionNr", &testCaseEditInput::BaseVersionNr}};

// Compares by position, so swapping two preconditions counts as a change. The size test comes
// first and keeps the index within both lists.
bool preconditionsChanged(const std::vector<std::string>& input, const std::vector<test::Precondition>& stored) {
    if (input.size() != stored.size()) return true;
    for (std::size_t i = 0; i < input.size(); ++i)
        if (input[i] != stored[i].Content) return true;
    return false;
}

// Takes the case by value and returns it with the version added. A duration that can't be built
// ends the call before the case is touched.
std::expected<test::Case, errors::Error> createNewTestCaseVersion(const testCaseEditInput& input, test::Case tc) {
    QRV_TRY(auto dur, shared::DurationOf(input.Data.InputHours, input.Data.InputMinutes));
    auto steps = shared::ConstructSteps(input.Data.InputSteps);
    auto preconditions = shared::HandlePreconditions(input.Data.InputTestCasePreconditions);
    // Counts the versions to number the next one, so the case must list every version, if only as
    // headers: with three present the new one gets 4.
    const int number = static_cast<int>(tc.TestCaseVersions.size()) + 1;
    auto version = test::NewTestCaseVersion(number, input.IsMinor, input.InputCommitMessage,
                                            input.Data.InputTestCaseDescription, std::move(preconditions),
                                            shared::SUTVersionsOf(input.Data.InputTestCaseSUTVersions), dur, tc.ID());
    version.Steps = std::move(steps);
    // Newest goes first, since readNewest takes the front entry as the newest version.
    tc.TestCaseVersions.insert(tc.TestCaseVersions.begin(), std::move(version));
    return tc;
}

// The case passed in already carries its new name, so the old ID has to come separately. The
// rename goes first and a failure there ends the call, so nothing is added after a refused name.
Status updateTestCaseStore(const http::Request& r, store::TestCaseUpdater& t, const test::Case& tc,
                           const domain::id::TestID& oldTCID) {
    if (tc.ID() != oldTCID) {
        if (auto renamed = t.Rename(oldTCID, tc.ID()); !renamed) {
            // A name the store refuses (a deleted case's protocols hold it) is the client's 400.
            if (renamed.error().IsAnswer()) return Propagate(renamed.error(), std::source_location::current());
            return Fail(StoreFailure(r, renamed.error(), "Unable to rename test case",
                                     errors::ContactUs("We were unable to successfully rename your test case. If you "
                                                       "believe this is a bug "),
                                     "Couldn't rename testcase " + oldTCID.String()));
        }
    }
    // Also runs when only the name changed; the case then comes without an additional version.
    if (auto added = t.Add(tc); !added) {
        return Fail(StoreFailure(r, added.error(), "Couldn't execute your edit as requested.",
                                 errors::ContactUs("We were unable to apply the changes you requested for your "
                                                   "testcase. If you believe this is a bug "),
                                 "Couldn't update testcase " + tc.ID().String() + "."));
    }
    return {};
}

// Gives 0 for a case without versions, which can't match a number sent by the page because those
// start at 1.
int newestNumber(const test::Case& c) { return c.Newest() ? c.Newest()->VersionNr : 0; }

// The case as stored now: the headers of its versions and the whole of its newest one, which
// the edit is compared with.
std::expected<std::optional<test::Case>, errors::Error> readNewest(store::CaseOutlineReader& reader,
                                                                   const domain::id::TestID& id) {
    // A case that no longer exists comes back as an empty optional rather than an error, which
    // lets Serve answer it as a stale edit.
    QRV_TRY(auto outline, reader.GetCaseOutline(id));
    if (!outline) return std::optional<test::Case>{};
    auto c = OutlinedCase(std::move(*outline));
    if (!c->TestCaseVersions.empty()) {
        auto& newest = c->TestCaseVersions.front();
        // The outline has only headers, while the comparison needs description, steps and
        // preconditions, so the front entry is replaced by its full version. The older ones stay
        // as headers.
        QRV_TRY(auto whole, reader.GetCaseVersion(*c, newest.VersionNr));
        if (whole) newest = std::move(*whole);
    }
    return std::optional<test::Case>(std::move(*c));
}

}  // namespace

// Records that a value was sent even when it is unusable, so that Serve can tell a missing number
// from a bad one. The number 3 sets Nr to 3; 0, -1 or the string "3" leave it empty, with Text
// holding the value for the error answer.
json::Status ReadJSON(const json::Value& j, baseVersionInput& v) {
    v.Sent = true;
    v.Text = j.Dump();
    v.Nr.reset();
    if (j.IsNumber()) {
        // The range keeps the cast from losing anything and rejects zero and negative numbers.
        if (auto n = json::ReadInt(j, 1, std::numeric_limits<std::int32_t>::max(), "int")) v.Nr = static_cast<int>(*n);
    }
    return {};  // a wrong value is the handler's 400, not a decoding failure
}

json::Status ReadJSON(const json::Value& j, testCaseEditInput& v) { return json::ReadRecord(j, v, editInputFields); }

// Equal sizes plus every input key being found in the stored map mean both hold the same keys, so
// no second pass from the stored side is needed.
bool sutVersionsChanged(const test::SUTVersions& input, const test::SUTVersions& stored) {
    if (input.size() != stored.size()) return true;
    for (const auto& [name, in] : input) {
        auto it = stored.find(name);
        if (it == stored.end()) return true;
        const auto& have = it->second;
        // Two empty entries count as equal, one empty entry as a change. Skipping ahead here keeps
        // the code below from dereferencing an empty one.
        if (!in || !have) {
            if (in != have) return true;
            continue;
        }
        if (in->Name != have->Name || in->Variants.size() != have->Variants.size()) return true;
        // Variants are compared by position: A, B against B, A is a change.
        for (std::size_t i = 0; i < in->Variants.size(); ++i)
            if (in->Variants[i].Name != have->Variants[i].Name) return true;
    }
    return false;
}

bool timeChanged(const shared::DurationPart& hours, const shared::DurationPart& minutes,
                 const domain::duration::Duration& tcDur) {
    // Out-of-range input counts as a change, so it goes on to the duration conversion in
    // createNewTestCaseVersion instead of passing as an untouched field.
    if (hours.OutOfRange || minutes.OutOfRange) return true;
    const auto [h, m, s] = tcDur.ConvertToHHMMSS();
    // Seconds are left out because the form has no field for them: a stored 1:30:45 equals an
    // input of 1 hour 30 minutes. The parts are compared singly, not as a total, so 0 hours 90
    // minutes differs from that same duration.
    return hours.Value != h || minutes.Value != m;
}

// Steps are matched by position, so reordering them is a change even when the texts are the same.
bool stepsChanged(const std::vector<shared::InputStep>& inputSteps, const std::vector<test::Step>& tcSteps) {
    if (inputSteps.size() != tcSteps.size()) return true;
    for (std::size_t i = 0; i < inputSteps.size(); ++i) {
        if (inputSteps[i].Actual != tcSteps[i].Action || inputSteps[i].Expected != tcSteps[i].ExpectedResult)
            return true;
    }
    return false;
}

bool testCaseMetadataChanged(const TestCaseInput& input, const test::Case& tc) {
    const test::CaseVersion* newest = tc.Newest();
    // A caller's mistake rather than bad input, hence an exception; Serve checks for a newest
    // version before calling.
    if (!newest) throw std::logic_error("testCaseMetadataChanged: a case without versions");
    return input.InputTestCaseDescription != newest->Description ||
           preconditionsChanged(input.InputTestCasePreconditions, newest->Preconditions) ||
           sutVersionsChanged(input.InputTestCaseSUTVersions, newest->Versions) ||
           timeChanged(input.InputHours, input.InputMinutes, newest->Duration) ||
           stepsChanged(input.InputSteps, newest->Steps);
}

errors::handlerError StaleTestCase(const http::Request& r, std::source_location where) {
    return errors::ConstructStd(409, "The test case has changed",
                                "Somebody else changed this test case while you were editing it, so your edit was "
                                "not saved. Please reload the page and apply your changes to the current version.",
                                &r)
        .WithLogf("Edit of test case {} refused: it changed since the request's copy was read.", r.Path())
        .CreatedAt(where);
}

CasePut::CasePut(std::shared_ptr<store::TestCaseUpdater> t,
                 std::shared_ptr<domain::id::TestExistenceChecker> caseChecker,
                 std::shared_ptr<store::TestCommentLister> commentStore,
                 std::shared_ptr<store::CaseOutlineReader> reread)
    : t_(std::move(t)),
      caseChecker_(std::move(caseChecker)),
      comments_(std::move(commentStore)),
      reread_(std::move(reread)) {
    // Checks the members, because the constructor's parameters have already been moved from at
    // this point.
    RequireAll("CasePut needs a case updater, an existence checker, a comment store and a case getter", t_,
               caseChecker_, comments_, reread_);
}

Status CasePut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Without a loaded project and case there is nothing to edit, and the loader's own error is
    // the answer.
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditCase));

    QRV_TRY(auto input, DecodeBody<testCaseEditInput>(r));
    // A missing number is accepted, and the edit is then checked only against the version the
    // loader read; a number that was sent but can't be used is refused.
    if (input.BaseVersionNr.Sent && !input.BaseVersionNr.Nr)
        return Fail(InvalidTestCaseVersionNr(r, input.BaseVersionNr.Text));
    // Size checks need nothing from the store, so they run before the lock is taken and an
    // oversized edit doesn't make others wait.
    QRV_RETURN_IF_ERROR(shared::CheckTexts(input.Data, r));
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"InputCommitMessage", input.InputCommitMessage, kMaxLineBytes}}));
    const test::Case& loaded = *e.Case;

    // Declared outside the block so that the edited case outlives the locks, which are released
    // before comments are fetched and the page is rendered.
    test::Case tc;
    {
        // The lock goes by the row's Id, not the name. Reading the case again only after taking it
        // means that another edit using this lock can't slip in between the comparison and the
        // write.
        QRV_TRY(auto held, Hold(locks::Process().ForTest(domain::test::TestKind::Case, loaded.Id), r));
        QRV_TRY(auto fresh, readNewest(*reread_, loaded.ID()));
        // The loader may have read the case after another save; the version the page showed
        // is the one the edit was made from.
        const int newest = fresh ? newestNumber(*fresh) : 0;
        // A version above the newest never was: no edit was made from it.
        if (fresh && fresh->Id == loaded.Id && input.BaseVersionNr.Nr && *input.BaseVersionNr.Nr > newest)
            return Fail(InvalidTestCaseVersionNr(r, input.BaseVersionNr.Text));
        // Example: the page was built from version 3, somebody saved version 4, and the loader
        // then read 4. Stored and loaded agree, and only the page's number 3 reveals the stale
        // edit. The Id comparison catches a different case that has since taken the same name.
        if (!fresh || fresh->Id != loaded.Id || newest != newestNumber(loaded) ||
            (input.BaseVersionNr.Nr && *input.BaseVersionNr.Nr != newest))
            return Fail(StaleTestCase(r));
        tc = std::move(*fresh);

        // Kept before the rename below, because the case's ID changes with its name and the store
        // needs the old one.
        const domain::id::TestID oldTCID = tc.ID();
        const bool nameChanged = tc.Name != input.Data.InputTestCaseName;
        // Declared outside the branch so that the name lock lasts until the store has been
        // written. It is taken after the case lock; other code taking both should keep that order
        // to avoid a deadlock.
        locks::Guard names;
        if (nameChanged) {
            // A rename takes a name in the project as a creation does.
            QRV_TRY(names, Hold(locks::Process().ForNamesIn(tc.Project), r));
            // Changes only the copy in memory. The validation has to follow it, as it checks the
            // ID with the new name.
            tc.Rename(input.Data.InputTestCaseName);
            QRV_RETURN_IF_ERROR(tc.ID().Validate(*caseChecker_));
        }
        // Must come before the comparison, which throws for a case without versions.
        if (!tc.Newest()) return Fail(InvalidTCVersion());
        const bool contentChanged = testCaseMetadataChanged(input.Data, tc);
        if (contentChanged) {
            // Refused before the rename, so that a refused edit changes nothing. Only a new
            // version is held to the bounds: a stored one beyond them may still be renamed.
            QRV_RETURN_IF_ERROR(shared::CheckEntries(input.Data, r));
            // Checked against the project and, like the entry bounds, only when a new version is
            // about to be made.
            QRV_RETURN_IF_ERROR(shared::CheckSUTVersions(*e.Project, input.Data.InputTestCaseSUTVersions, r));
            QRV_TRY(auto next, createNewTestCaseVersion(input, std::move(tc)));
            tc = std::move(next);
        }
        // An edit that changes neither name nor content stores nothing, even if its commit message
        // or minor flag differs, and still gets the normal answer.
        if (nameChanged || contentChanged) {
            QRV_RETURN_IF_ERROR(updateTestCaseStore(r, *t_, tc, oldTCID));
        }
    }

    const store::CommentReader reader{e.User, e.Project.get()};
    const test::Case asLoaded = loaded;
    QRV_TRY(auto comments, comments_->GetCommentsForTest(asLoaded, &reader));

    // The page shows the version the request names; an older one than those read is read now.
    const int shown = GetVersion(r, static_cast<int>(tc.TestCaseVersions.size()));
    // By default the number of versions is used, which after an edit is the newest one and already
    // complete. Other versions are still bare headers from the outline and must be filled before
    // they can be shown.
    if (tc.Newest() && shown != tc.Newest()->VersionNr) QRV_RETURN_IF_ERROR(FillVersion(*reread_, tc, shown));

    // Has to be set before the status is written, since headers go out with it. The name is the
    // one after the edit, whether or not it changed.
    httputil::SetHeaderValue(w, "newName", tc.Name);
    w.WriteHeader(201);
    return shared::ShowCase(*e.Project, tc, comments, w, r);
}

}  // namespace qrv::web::handler::update
