// The feed family: account feeds carried as frames of records.

// GET /chat/v1/feed (chat StreamFeed)
// GET /devices/v1/feed (devices StreamFeed)
// GET /flow/v1/feed (flow StreamFeed)
// GET /memory/v1/feed (memory StreamFeed)
// GET /project/v1/feed (project StreamFeed)
// GET /sessions/v1/feed (sessions StreamFeed)
// GET /voice/v1/feed (voice StreamFeed)
struct StreamFeedRequest {
  1: optional i64 after (query)
  2: optional string device (query)
  3: optional string open (query)
  4: optional bool tail (query)
  5: optional string resume (query)
}

// One changed record of the feed
struct FeedRecord {
  1: i64 seq
  2: string kind
  3: string key
  4: optional bool removed
  5: optional string body
}

// The result of chat StreamFeed
// The result of devices StreamFeed
// The result of flow StreamFeed
// The result of memory StreamFeed
// The result of project StreamFeed
// The result of sessions StreamFeed
// The result of voice StreamFeed
// One frame of a feed
struct FeedFrame {
  1: list<FeedRecord> records
  2: i64 head
  3: optional bool reset
  4: optional i64 upto
  5: optional list<FeedHint> hints
  6: optional string resume
}

// One hint on a session that a viewer has open
struct FeedHint {
  1: string kind
  2: string key
  3: string body
}
