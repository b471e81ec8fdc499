#pragma once

// The account's computers, their devices and the sessions, as "/api/state" gives them.

#include <string>
#include <vector>

#include "app/account_api/api_error.h"
#include "base/json.h"
#include "base/result.h"

namespace dorv::app {

struct StateDevice {
  std::string BusID, Description, Name, Policy;
  bool Bound = false, Attached = false;
  template <class V>
  void fields(V& v) {
    v("busid", BusID);
    v("description", Description);
    v("name", Name);
    v("bound", Bound);
    v("attached", Attached);
    v("policy", Policy);
  }
  // The name, or the description when the device has no name.
  const std::string& shownName() const { return Name.empty() ? Description : Name; }
};

struct StateMachine {
  std::string ID, Name, OS;
  bool Online = false;
  std::vector<StateDevice> Devices;
  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("os", OS);
    v("online", Online);
    v("devices", Devices);
  }
};

struct StateSession {
  std::string ID, Source, Target, BusID, State;
  bool Files = false;  // a file session: the target copies files from the source's drive
  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("source", Source);
    v("target", Target);
    v("busid", BusID);
    v("state", State);
    v("files", Files, json::omit);
  }
};

struct ApiState {
  std::vector<StateMachine> Machines;
  std::vector<StateSession> Sessions;
  template <class V>
  void fields(V& v) {
    v("machines", Machines);
    v("sessions", Sessions);
  }

  // The id of the computer given by id (an exact id wins at once) or by name, letter case
  // ignored; several names alike fail with code 2, none with code 4.
  struct Resolved {
    std::string id;
    ExitError error;
  };
  Resolved resolve(const std::string& text) const;
};

}  // namespace dorv::app
