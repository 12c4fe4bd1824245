#include "web/handler/resave.h"

#include "web/errors/errors.h"
#include "web/locks/locks.h"

namespace qrv::web::handler {

Status ChangeProject(const http::Request& r, const domain::id::ProjectID& id, store::ProjectStore& read,
                     store::ProjectAdder& save, const std::function<Status(domain::project::Project&)>& change,
                     std::string_view what, std::source_location where) {
    return ChangeProject(r, id, read, save, change, what, SaveFailure{}, where);
}

Status ChangeProject(const http::Request& r, const domain::id::ProjectID& id, store::ProjectStore& read,
                     store::ProjectAdder& save, const std::function<Status(domain::project::Project&)>& change,
                     std::string_view what, const SaveFailure& saveFailed, std::source_location where) {
    auto held = locks::Process().ForProject(id);
    QRV_TRY(auto fresh, read.Get(id));
    if (!fresh) {
        return Fail(errors::ConstructStd(409, "The project is gone",
                                         "The project was deleted or renamed while you were changing it, so nothing "
                                         "was saved. Please reload the page.",
                                         &r)
                        .WithLogf("The project {} was no longer stored when {} was to be saved.", id.DebugString(), what)
                        .CreatedAt(where)
                        .WithRequestDump(r));
    }
    QRV_RETURN_IF_ERROR(change(*fresh));
    auto saved = save.Add(*fresh);
    if (!saved && saveFailed) return Fail(saveFailed(saved.error()));
    return FromDomain(saved);
}

}  // namespace qrv::web::handler
