/*
 * Carries out the edit of a test sequence from form to answer. SequencePut::Serve checks the
 * permission, parses the form, and then reads the sequence again under a lock to detect edits made
 * in between. Still under the lock it applies a rename, builds a new version if the content
 * differs, and stores the result. The page, the header and the comments are produced after the
 * lock is released. The free functions supply the parsing, comparison, version building, storing
 * and error answers that Serve strings together.
 */
#include "web/handler/update/sequences.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "web/context/requestcontext.h"
#include "web/handler/guard.h"
#include "web/handler/handler.h"
#include "web/handler/locking.h"
#include "web/handler/lookups.h"
#include "web/handler/numbers.h"
#include "web/handler/shared/sequencepage.h"
#include "web/handler/texts.h"
#include "web/httputil/forms.h"
#include "web/locks/locks.h"

namespace qrv::web::handler::update {

namespace test = domain::test;
namespace http = platform::http;

// Reads the form without interpreting the flag or the base version. Serve checks the base version,
// and createNewTestSequenceVersion parses the flag.
std::expected<testSequenceEditInput, errors::Error> getTestSequenceEditInput(const http::Request& r,
                                                                             std::source_location where) {
    auto form = shared::GetTestSequenceInput(r, where);
    if (!form) return std::unexpected(form.error());
    testSequenceEditInput in{.TestSequenceInput = std::move(*form),
                             .InputCommitMessage = r.FormValue("inputCommitMessage"),
                             .IsMinor = r.FormValue("isMinor"),
                             .BaseVersionNr = std::nullopt};
    if (r.Form().Has("BaseVersionNr")) in.BaseVersionNr = r.FormValue("BaseVersionNr");
    // The commit message is bounded here, whether or not the edit leads to a new version. Serve
    // calls CheckEntries for the sequence's own entries later, and only for changed content.
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"inputCommitMessage", in.InputCommitMessage, kMaxLineBytes}}, where));
    return in;
}

// A case that moved, was added or was dropped is a change, while new content under the same case
// name is not. For Login, Logout the string "Login/Logout/Report" already differs in length.
bool testCasesChanged(const std::string& testCasesString, const test::SequenceVersion& tsv) {
    const auto names = shared::SequenceCaseNames(testCasesString);
    if (names.size() != tsv.Cases.size()) return true;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != tsv.Cases[i]->Name) return true;
    return false;
}

// The result decides in Serve whether a version is created, so a field left out of this comparison
// cannot cause one by itself.
bool testSequenceMetaDataChanged(const testSequenceEditInput& input, const test::Sequence& ts) {
    const test::SequenceVersion* newest = ts.Newest();
    // Serve answers a sequence without versions with NoSequenceVersions first, so reaching this
    // throw means a caller skipped that check.
    if (!newest) throw std::logic_error("testSequenceMetaDataChanged: a sequence without versions");
    const auto& form = input.TestSequenceInput;
    if (form.InputTestSequenceDescription != newest->Description) return true;
    const auto& sent = form.InputTestSequencePreconditions;
    if (sent.size() != newest->Preconditions.size()) return true;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i].Content != newest->Preconditions[i].Content) return true;
    return testCasesChanged(form.InputTestSequenceTestCase, *newest);
}

// Works on its own copy and returns it complete or not at all. The new version takes its
// identifier from ts.ID(), so a rename must be applied to ts before this call.
std::expected<test::Sequence, errors::Error> createNewTestSequenceVersion(store::TestCaseGetter& t, test::Sequence ts,
                                                                          const testSequenceEditInput& input,
                                                                          const http::Request& r) {
    bool isMinor = false;
    // Comes first so that a bad flag is answered without loading cases.
    if (!httputil::ParseBool(input.IsMinor, isMinor)) {
        return std::unexpected(InvalidIsMinor(
            r, input.IsMinor,
            fmt::format("cannot read {} as a boolean: invalid syntax", platform::text::Quote(input.IsMinor))));
    }
    const auto& form = input.TestSequenceInput;
    auto loaded =
        GetTestCases(t, shared::SequenceCaseIDs(ts.Project, shared::SequenceCaseNames(form.InputTestSequenceTestCase)));
    if (loaded.Err) return Fail(*loaded.Err);
    // Counts the stored versions: three of them make this number 4. Removing old versions from the
    // list would produce a number already in use.
    const int number = static_cast<int>(ts.SequenceVersions.size()) + 1;
    QRV_TRY(auto version,
            test::NewTestSequenceVersion(number, isMinor, input.InputCommitMessage, form.InputTestSequenceDescription,
                                         form.InputTestSequencePreconditions, std::move(loaded.Cases), ts.ID()));
    // Newest first is the order of the list, so the version is inserted before the existing ones.
    ts.SequenceVersions.insert(ts.SequenceVersions.begin(), std::move(version));
    return ts;
}

// Used by Serve before the comparison, which needs a newest version. The identifier is written to
// the log and not to the user.
errors::handlerError NoSequenceVersions(const http::Request& r, const domain::id::TestID& testID,
                                        std::source_location where) {
    return errors::ConstructStd(400, "Test sequence without versions.",
                                errors::ContactUs("It seems your tried to edit a test sequence that wasn't created "
                                                  "correctly. This is most likely a bug. If you want "),
                                &r)
        .WithLogf("The client tried to edit a test sequence that has no versions.\nThe id was: {}",
                  testID.DebugString())
        .CreatedAt(where);
}

// Keeps the value and the parse error apart: the quoted value goes into the log line, the error
// becomes the cause.
errors::handlerError InvalidIsMinor(const http::Request& r, std::string_view v, std::string_view cause,
                                    std::source_location where) {
    return errors::ConstructStd(400, "Can't determine if edit is minor.",
                                errors::ContactUs("We couldn't determine whether your edit was minor or not based on "
                                                  "your request. This is most likely a bug. If you want "),
                                &r)
        .WithLogf("The client send invalid value for isMinor: {}.", platform::text::Quote(v))
        .WithCause(std::optional<std::string_view>(cause))
        .CreatedAt(where);
}

// Serve returns this before anything is stored, so the text can promise that the edit was not
// saved.
errors::handlerError StaleTestSequence(const http::Request& r, std::source_location where) {
    return errors::ConstructStd(409, "The test sequence has changed",
                                "Somebody else changed this test sequence while you were editing it, so your edit "
                                "was not saved. Please reload the page and apply your changes to the current version.",
                                &r)
        .WithLogf("Edit of test sequence {} refused: it changed since the edit page was built.", r.Path())
        .CreatedAt(where);
}

// Saves under the identifier ts now has, while oldID names the sequence as it is still stored.
// With both equal, the rename is skipped.
Status updateTestSequenceStore(const http::Request& r, store::TestSequenceUpdater& t, const test::Sequence& ts,
                               const domain::id::TestID& oldID) {
    if (ts.ID() != oldID) {
        // Must precede Add, which already uses the new identifier. If it fails, Add is not
        // reached.
        if (auto renamed = t.Rename(oldID, ts.ID()); !renamed) {
            return Fail(StoreFailure(r, renamed.error(), "Unable to rename test sequence",
                                     errors::ContactUs("We were unable to successfully rename your test sequence. If "
                                                       "you believe this is a bug "),
                                     fmt::format("Couldn't rename test sequence {}.", oldID.DebugString())));
        }
    }
    if (auto added = t.Add(ts); !added) {
        return Fail(StoreFailure(r, added.error(), "Couldn't execute your edit as requested.",
                                 errors::ContactUs("We were unable to apply the changes you requested for your test "
                                                   "sequence. If you believe this is a bug "),
                                 fmt::format("Couldn't update test sequence {}.", ts.ID().DebugString())));
    }
    return {};
}

namespace {

// Returns 0 for a sequence without versions. An accepted base version is at least 1, so 0 cannot
// be mistaken for one.
int newestNumber(const test::Sequence& s) { return s.Newest() ? s.Newest()->VersionNr : 0; }

// 400 "Invalid test sequence version." for a "BaseVersionNr" that is no version number or
// names a version above the newest.
errors::handlerError invalidBaseVersion(const http::Request& r, std::string_view sent,
                                        std::source_location where = std::source_location::current()) {
    return InvalidTestSequenceVersion(
        r, fmt::format("Client sent the base version {} for an edit of a test sequence.", platform::text::Quote(sent)),
        where);
}

}  // namespace

SequencePut::SequencePut(std::shared_ptr<store::TestCaseGetter> t, std::shared_ptr<store::TestSequenceUpdater> tsu,
                         std::shared_ptr<domain::id::TestExistenceChecker> sequenceChecker,
                         std::shared_ptr<store::TestCommentLister> commentStore,
                         std::shared_ptr<store::TestSequenceStore> reread)
    : t_(std::move(t)),
      tsu_(std::move(tsu)),
      sequenceChecker_(std::move(sequenceChecker)),
      comments_(std::move(commentStore)),
      reread_(std::move(reread)) {
    // Checks the members and not the parameters, which are empty after the moves above.
    RequireAll(
        "SequencePut needs a case getter, a sequence updater, an existence checker, a "
        "comment lister and a sequence getter",
        t_, tsu_, sequenceChecker_, comments_, reread_);
}

Status SequencePut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Everything below dereferences both, so this check has to stay first.
    if (!e.Project || !e.Sequence) return e.Err;
    // Checked before the form is read, so a user without the permission gets no answer about the
    // form's content.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditSequence));

    QRV_TRY(auto input, getTestSequenceEditInput(r));
    // Stays empty when the page sent no base version. The check under the lock then compares the
    // loaded and the fresh version alone.
    std::optional<int> base;
    if (input.BaseVersionNr) {
        const auto nr = ParseInt32(*input.BaseVersionNr);
        // "abc" fails the parse and "0" the range, and both are answered with 400.
        if (!nr || *nr < 1) return Fail(invalidBaseVersion(r, *input.BaseVersionNr));
        base = *nr;
    }
    const test::Sequence& loaded = *e.Sequence;

    // Declared outside the block because the answer is built from it after the lock is gone.
    test::Sequence ts;
    {
        // Locks by row Id, which stays the same when the sequence is renamed. The guard lives to
        // the end of the block, so reading again, comparing and storing form one step for other
        // holders of this lock.
        QRV_TRY(auto held, Hold(locks::Process().ForTest(test::TestKind::Sequence, loaded.Id), r));
        // Looks up by the identifier the loader saw. If the sequence was renamed meanwhile,
        // nothing or another sequence may be found there, which is why Id is compared below.
        QRV_TRY(auto fresh, reread_->Get(loaded.ID()));
        // The loader may have read the sequence after another save; the version the page showed
        // is the one the edit was made from.
        const int newest = fresh ? newestNumber(*fresh) : 0;
        // A version above the newest never was: no edit was made from it.
        if (fresh && fresh->Id == loaded.Id && base && *base > newest)
            return Fail(invalidBaseVersion(r, *input.BaseVersionNr));
        // With a fresh version 4, a loaded 3 is stale, and so is a loaded 4 with a base of 3. A
        // base of 5 was refused above with 400. Without a base, a sequence that has no versions
        // passes as 0 against 0 and is answered further down.
        if (!fresh || fresh->Id != loaded.Id || newest != newestNumber(loaded) || (base && *base != newest))
            return Fail(StaleTestSequence(r));
        ts = std::move(*fresh);

        // Taken before the rename, since the store needs the old identifier to find the sequence.
        const domain::id::TestID oldID = ts.ID();
        const std::string& newName = input.TestSequenceInput.InputTestSequenceName;
        const bool nameChanged = ts.Name != newName;
        // Declared outside the if so that the name lock is held until the store call is done.
        // Inside it, another request could take the name between the check and the rename. The row
        // lock is taken first, then this one.
        locks::Guard names;
        if (nameChanged) {
            // A rename takes a name in the project as a creation does; the name stays as sent.
            QRV_TRY(names, Hold(locks::Process().ForNamesIn(ts.Project), r));
            ts.Rename(newName);
            // Validates the identifier with the new name in it, so it must follow the rename. That
            // rename touched the local copy, and a refusal leaves the store unchanged.
            QRV_RETURN_IF_ERROR(ts.ID().Validate(*sequenceChecker_));
        }
        // Has to come before the comparison, which throws for a sequence without versions.
        if (!ts.Newest()) return Fail(NoSequenceVersions(r, ts.ID()));
        const bool contentChanged = testSequenceMetaDataChanged(input, ts);
        if (contentChanged) {
            // Only a new version is held to the bounds: a stored one beyond them may be renamed.
            QRV_RETURN_IF_ERROR(shared::CheckEntries(input.TestSequenceInput, r));
            // Moves ts in and takes the extended sequence back. On failure Serve returns here, so
            // the moved-from ts is not used again.
            QRV_TRY(ts, createNewTestSequenceVersion(*t_, std::move(ts), input, r));
        }
        // An edit that changes neither name nor content stores nothing and still gets the 201 and
        // the page.
        if (nameChanged || contentChanged) QRV_RETURN_IF_ERROR(updateTestSequenceStore(r, *tsu_, ts, oldID));
    }

    // The request context, the comment lookup and the page share this one object, so they agree on
    // name and version.
    auto updated = std::make_shared<test::Sequence>(ts);
    context::AddToContext(r, context::kTestSequenceKey, updated);
    // As sent: this header alone is not escaped (the header writer still replaces line breaks).
    w.Header().Set("newName", ts.Name);
    const store::CommentReader reader{e.User, e.Project.get()};
    // Loaded before the status is written, so a failure here can still be reported with a status
    // of its own. The edit is already stored by then.
    QRV_TRY(auto comments, comments_->GetCommentsForTest(*updated, &reader));
    // Headers must be set before this call, as the status line goes out ahead of the body that
    // ShowSequence writes.
    w.WriteHeader(201);
    return shared::ShowSequence(*e.Project, *updated, comments, w, r, shared::ShownVersion::Newest);
}

}  // namespace qrv::web::handler::update
