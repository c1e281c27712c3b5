// The copy of the account's feeds in the owner's store (the records_* tables, app/dbschema/records)
// and the one operation that brings a feed frame into it: applyFrame (copy.cc) applies a frame
// whole in one write transaction, for the login it came under (checked inside it, Needs::loginIn),
// and once it has committed tells the rest what moved: the record counts go stale, the held
// answers the frame may have changed are dropped (held_part.h), the session feed fires the op
// wake, and the change marks move by what the feed kinds name (server/pkg/feedkinds). The rows
// (tables.cc, over the statements of records/dal): a record written with its facts (facts.h),
// search row and place in the inbox's unread count, or removed with its cascade; the copy handed
// to a login's account; a feed's cursor and resume token.
//
// Locks: none of its own. The store's single writer serialises the write transactions; the leaves
// after a commit are taken one at a time: the counts', the held sets', the op wake's, the marks'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/counts.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/opswake.h"
#include "base/clock.h"
#include "base/error.h"

namespace quav::api {
struct FeedFrame;
}  // namespace quav::api

namespace quav::port {
struct Login;
}  // namespace quav::port

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::records::service {

inline constexpr base::Sentinel ErrLoginChanged{
    "records: the login this was for is no longer this host's"};

class Copy {
 public:
  // What the copy takes of the rest of the service (the Service implements it).
  class Needs {
   public:
    // Inside a transaction that applies server data: ErrLoginChanged unless the current login
    // still has that token; the copy is then its account's (login_part.h).
    virtual void loginIn(store::Tx& tx, std::string_view token) = 0;
    // Applies a frame of a feed whose records the copy does not keep (flow, voice): the views'
    // appliers keep its position and move its marks.
    virtual void marksFrame(std::string_view server, std::string_view token,
                            std::string_view source, const api::FeedFrame& frame) = 0;
    // After a session feed frame: the viewer copies of the sessions it removed hold nothing any
    // more, nor, when it was sent whole, those of every session.
    virtual void sessionsRemoved(const std::vector<std::string>& sessions, bool reset) = 0;

   protected:
    ~Needs() = default;
  };

  Copy(store::Store& st, Needs& needs, base::TimeSource& clock, RecordCounts& counts,
       HeldAnswers& held, Marks& marks, OpsWake& ops);
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  // Applies one frame of a feed, whole, in one write transaction, for the login of that server
  // and token; then moves the marks. Throws ErrLoginChanged when that login is no longer the
  // current one, and any store failure, with nothing changed.
  void applyFrame(std::string_view server, std::string_view token, std::string_view source,
                  const api::FeedFrame& frame);

  // The operations of one write transaction (their failures are the store's).
  static void dropRecord(store::Tx& tx, std::string_view server, std::string_view source,
                         std::string_view kind, std::string_view key);
  // Writes the record unless its kind's merge rule keeps the stored one; whether it wrote.
  static bool putNewer(store::Tx& tx, std::string_view server, std::string_view source,
                       std::string_view kind, std::string_view key, std::string_view body,
                       int64_t seq, int64_t now_ms);
  static void putRecord(store::Tx& tx, std::string_view server, std::string_view source,
                        std::string_view kind, std::string_view key, std::string_view body,
                        int64_t seq, int64_t now_ms);
  // Hands the copy to the login's account: drops it whole when it was another's.
  static void takeCopies(store::Tx& tx, const port::Login& login);
  // What a frame of the source moves by its records' kinds, the source's frame marks and, for a
  // reset, its reset marks.
  static Changes frameMarks(std::string_view source, const api::FeedFrame& frame);

  // Whether the copy holds anything of a server other than this one (of any, for the empty
  // server); false when the read fails.
  bool copyHolds(std::string_view server);
  // The feed's applied cursor (0 when none) and the resume token of its full read (empty when
  // none).
  int64_t cursor(std::string_view server, std::string_view source);
  std::string resumeOf(std::string_view server, std::string_view source);

 private:
  // The people of the server marked stale in a transaction of their own; a failure is ignored.
  void peopleMoved(std::string_view server);

  store::Store& st_;
  Needs& needs_;
  base::TimeSource& clock_;
  RecordCounts& counts_;
  HeldAnswers& held_;
  Marks& marks_;
  OpsWake& ops_;
};

}  // namespace quav::records::service
