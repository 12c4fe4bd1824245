// The former home of the request helpers, which now live by what they hold: entities.h
// (GetContextEntities), answers.h (the shared answers and the redirect), numbers.h (the number
// readers) and lookups.h (the version and case look-ups). Kept only until the last files that
// include it (the dashboard and the list area) include those; then it goes.
#pragma once

#include "web/handler/answers.h"
#include "web/handler/entities.h"
#include "web/handler/lookups.h"
#include "web/handler/numbers.h"
