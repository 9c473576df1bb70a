// Reading the brand's service from the Service Control Manager with the
// rights every signed-in user holds on the manager and on a service of the
// default descriptor: reading, never changing. Errors name the failing call.
// Client-only: the doctor, the report and `brand` read through it; the
// helper registers the service (entry/) and never reads it back.
#pragma once

#include <windows.h>

#include <string>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "trust/service_facts.h"
#include "trust/service_recovery.h"

namespace zel {

class ServiceQuery {
 public:
  // Opens the manager and the service `name`; a service that is not
  // installed gives a query whose installed() is false.
  static Result<ServiceQuery> open(const std::string& name);

  bool installed() const { return service_.valid(); }
  // Each needs installed().
  Result<ServiceConfig> config() const;
  Result<ServiceState> state() const;
  // The failure actions and their flag for error stops.
  Result<RecoverySettings> recovery() const;

 private:
  win::UniqueServiceHandle manager_;
  win::UniqueServiceHandle service_;
};

}  // namespace zel
