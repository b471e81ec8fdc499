/*
 * Turns what the user typed into a computer's id, or into an exit error that tells an ambiguous
 * name from an unknown one.
 */
#include "app/account_api/api_state.h"

#include "app/account_api/say.h"
#include "base/strings.h"
#include "base/text_fold.h"

namespace dorv::app {

ApiState::Resolved ApiState::resolve(const std::string& text) const {
  std::vector<const StateMachine*> named;
  for (const StateMachine& m : Machines) {
    if (m.ID == text) return {m.ID, {}};
    // Name matches are collected, not returned, because a later computer may have this text as its
    // id: if the first is named "b2" and the second has the id "b2", the second wins.
    if (equalFoldText(m.Name, text)) named.push_back(&m);
  }
  if (named.size() == 1) return {named[0]->ID, {}};
  if (named.size() > 1) {
    return {"", {2, fmt::format(fmt::runtime(say("the name {} belongs to several computers: use the id (tenvo machines)",
                                                 "имя {} у нескольких компьютеров: укажите id (tenvo machines)")),
                                quote(text))}};
  }
  return {"", {4, fmt::format(fmt::runtime(say("computer {} not found (tenvo machines)",
                                               "компьютер {} не найден (tenvo machines)")),
                              quote(text))}};
}

}  // namespace dorv::app
