// The request's typed record under its former name: a forwarding header kept only until the
// last files that include it (the dashboard and the list area) include
// web/context/requestcontext.h; then this folder goes.
#pragma once

#include "web/context/requestcontext.h"

namespace qrv::web {
namespace reqctx = context;
}  // namespace qrv::web
