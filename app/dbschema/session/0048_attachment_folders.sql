-- The sessions whose attachment folder this owner made. The folders lie in the data folder that
-- every owner of the device shares and are named by session id alone, so only a folder named
-- here is this owner's to remove once its session is gone. The sessions already in the store
-- count as this owner's: whatever folder they have was made by this owner.
CREATE TABLE session_attachment_folder (
  session_id TEXT NOT NULL PRIMARY KEY
) WITHOUT ROWID;
INSERT INTO session_attachment_folder (session_id) SELECT id FROM session_session;
