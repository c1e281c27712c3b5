// The project module's records as the API records the project and sessions operations answer.
// Times become wire timestamps (UTC, three fraction digits, "Z"), versions their decimal text;
// the device's owner is named "local" wherever a record names a person.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/module/project/model/model.h"

namespace quav::api {
struct Project;
struct SessionMeta;
struct SessionOp;
struct Skill;
struct Subject;
}  // namespace quav::api

namespace quav::project::pack {

// The user name of this device's owner in every personal record.
inline constexpr char kLocal[] = "local";

// The records are taken by value: a listing moves its rows in rather than copying them.
api::Project Personal(model::Personal p);
// The same packed in place where a listing keeps it. Its texts are moved out, its repos list
// left with its room for the listing's next row.
std::shared_ptr<api::Project> SharedPersonal(model::Personal&& p);
api::Subject Subject(model::Subject s);
api::SessionMeta SessionMeta(model::SessionMeta m);
// A CREATE op of the local owner for this device.
api::SessionOp SessionOp(std::string_view device_id, const model::SessionOp& op);
api::Skill Skill(const model::Skill& s);

}  // namespace quav::project::pack
