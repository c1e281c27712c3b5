-- Hand-over profiles gave way to the account's settings: the profiles and their state go, and
-- every arrival is decided again by the settings.
DROP TABLE IF EXISTS secretary_profile;

DELETE FROM secretary_state WHERE key IN ('profile', 'draft');

DELETE FROM secretary_decided;
