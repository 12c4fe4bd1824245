// The project store: projects stored whole under their owner and name with their SUT versions,
// labels, roles and memberships, read back whole, listed by visibility, owner and membership,
// and deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/visibility/visibility.h"
#include "platform/timeutil/timeutil.h"
#include "store/ports.h"

namespace qrv::store {

// Projects. Every operation is one transaction of its own; failures come back in the
// aggregated form ("1 error occurred:\n\t* …\n\n").
class Projects : public domain::id::ProjectExistenceChecker,
                 public ProjectAdder,
                 public ProjectDeleter,
                 public ProjectStore,
                 public ProjectsByOwner,
                 public ProjectLister {
public:
    ~Projects() override = default;
    // Stores the project with all its parts: a new one is inserted, a stored one of the same
    // owner and name is updated (its row id stays; emptied texts keep their stored values) and
    // its parts are saved again. A failure leaves the stored project as it was.
    domain::errs::Status Add(const domain::project::Project& p) override = 0;
    // Deletes the project's row (what refers to it goes with it); a missing project fails with
    // "no project with name %#v".
    domain::errs::Status Delete(const domain::id::ProjectID& id) override = 0;
    // Whether the owner has a project of that name; a missing owner fails.
    std::expected<bool, domain::errs::Error> Exists(const domain::id::ProjectID& id) override = 0;
    // The project, whole; nullopt when the owner has none of that name (a missing owner fails).
    std::expected<std::optional<domain::project::Project>, domain::errs::Error> Get(
        const domain::id::ProjectID& id) override = 0;

    // Lists, each sorted by name (byte order; equal names by their owners' names), each read in
    // a handful of statements however many projects it holds.
    using List = std::expected<std::vector<domain::project::Project>, domain::errs::Error>;
    // Every project of every owner.
    List ListAll() override = 0;
    // The public and internal projects and those where the actor is a member (each once).
    List ListForActor(const domain::id::ActorID& actor) override = 0;
    // The projects where the actor is a member.
    List ListForMember(const domain::id::ActorID& actor) override = 0;
    // The projects the actor owns, of every visibility.
    List ListForOwner(const domain::id::ActorID& actor) override = 0;
    List ListInternal() override = 0;
    // The private projects the actor owns.
    List ListPrivate(const domain::id::ActorID& actor) override = 0;
    List ListPublic() override = 0;
};

}  // namespace qrv::store
