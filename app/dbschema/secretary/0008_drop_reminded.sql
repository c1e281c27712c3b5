-- Reminders are not kept.
DROP TABLE IF EXISTS secretary_reminded;
