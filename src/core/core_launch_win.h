// "tarn-start": launching the core as the helper's own account with the
// client's validated arguments, under the helper's full control: an IPv6
// guard in force before the core's first instruction, a kill-on-close job
// that holds the core from its first instruction on, its output captured,
// and a record in the core table. At most one core runs at a time.
#pragma once

#include "core/core_supervisor_win.h"
#include "logging/request_record_win.h"
#include "protocol/client_identity.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace zel {

// Every failure undoes what was built before it and answers `ok` false with
// its text; only a core whose job assignment failed and whose stop could not
// be confirmed is kept (in the table, with its guard) and its pid reported.
// Once the arguments pass validation, `client` is logged as the one who asked,
// and its account (`client.sid`) may start at most StartRate::LIMIT times in
// any StartRate::WINDOW: past that the answer is "tarn-start: too many
// starts from this account; try again in {n} s", through `refusals`.
Response launch_core(CoreSupervisor& supervisor, RefusalLog& refusals, const Request& request,
                     const ClientIdentity& client);

}  // namespace zel
