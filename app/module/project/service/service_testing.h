// What the project service's tests share: a migrated store in a temporary folder on a fake
// clock, a sign-in test the test flips, hosted agents it scripts, a work board, and helpers that
// make the records the operations need.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dbschema/project/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/project/service/service.h"
#include "app/port/testing/agent.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::project::service::testing {

inline std::shared_ptr<api::WriteMeta> CommandMeta(std::string id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = std::move(id);
  return m;
}

// Whether fn throws the typed failure meant: the same reason key, code, field and text.
inline ::testing::AssertionResult Refused(const std::function<void()>& fn,
                                          const fail::Error& want) {
  std::exception_ptr e = base::Thrown(fn);
  if (!e) return ::testing::AssertionFailure() << "no failure; want " << want.Key();
  const auto* got = base::As<fail::Error>(e);
  if (got == nullptr) {
    return ::testing::AssertionFailure() << "untyped failure \"" << base::TextOf(e) << "\"";
  }
  if (got->Key() != want.Key() || got->Code() != want.Code() || got->Field() != want.Field() ||
      got->Message() != want.Message()) {
    return ::testing::AssertionFailure()
           << "got " << got->Key() << " on \"" << got->Field() << "\": " << got->Message()
           << "; want " << want.Key() << " on \"" << want.Field() << "\": " << want.Message();
  }
  return ::testing::AssertionSuccess();
}

class ServiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    st_->Migrate(dbschema::project::kService, dbschema::project::Steps());
    NewService();
  }

  // A service over the test's store, its options as the test edits them.
  void NewService(const std::function<void(Options&)>& edit = {}) {
    Options o;
    o.Now = &clock_;
    o.Local = [this] { return local_.load(); };
    o.Board = &board_;
    o.Agents = &from_agents_;
    if (edit) edit(o);
    svc_ = Service::New(st_.get(), std::move(o));
  }

  std::string Command() { return "c" + std::to_string(++commands_); }

  api::Project MakeProject(const std::string& name) {
    api::CreateProjectRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.Name = name;
    return *svc_->CreateProject(r).Project;
  }
  api::Project SetProjectState(const std::string& id, api::ProjectState state) {
    api::UpdateProjectRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.ID = id;
    r.State = state;
    return *svc_->UpdateProject(r).Project;
  }
  api::Subject MakeSubject(const std::string& project, const std::string& title = "work") {
    api::CreateSubjectRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.Project = project;
    r.Title = title;
    return *svc_->CreateSubject(r).Subject;
  }
  api::Subject SetSubjectState(const std::string& id, api::SubjectState state) {
    api::UpdateSubjectRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.ID = id;
    r.State = state;
    return *svc_->UpdateSubject(r).Subject;
  }
  // Places the session in the subject as the session module's pass does.
  void Place(const std::string& session, const std::string& subject,
             const std::string& agent = "builder") {
    api::SessionMeta m;
    m.Session = session;
    m.Subject = subject;
    m.Agent = agent;
    svc_->PlaceSession(m);
  }
  void Advance(base::Duration d) { clock_.Advance(d); }

  std::atomic<bool> local_{true};
  port::testing::FakeSkillAgents agents_;
  const FromAgents from_agents_{.Skills = &agents_};
  workboard::Board board_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  int commands_ = 0;
};

}  // namespace quav::project::service::testing
