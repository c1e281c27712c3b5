-- What the retired account module left in its namespace goes, without being handed over; a
-- store that never held it is unchanged. Every table any step of that module left is named here.
-- A host upgraded across this step starts signed out, with its hosted agents and its memory
-- register gone. The step belongs to the store because no service owns that namespace any more.
DROP TABLE IF EXISTS account_search;
DROP TABLE IF EXISTS account_record;
DROP TABLE IF EXISTS account_feed;
DROP TABLE IF EXISTS account_copy_owner;
DROP TABLE IF EXISTS account_swept;
DROP TABLE IF EXISTS account_agent_scope;
DROP TABLE IF EXISTS account_agent_sender;
DROP TABLE IF EXISTS account_agent_task_origin;
DROP TABLE IF EXISTS account_agent_run;
DROP TABLE IF EXISTS account_agent;
DROP TABLE IF EXISTS account_task_delivery;
DROP TABLE IF EXISTS account_task_failed;
DROP TABLE IF EXISTS account_task_failed_unowned;
DROP TABLE IF EXISTS account_task;
DROP TABLE IF EXISTS account_memory_turn;
DROP TABLE IF EXISTS account_session_op;
DROP TABLE IF EXISTS account_upload;
DROP TABLE IF EXISTS account_login;
DROP TABLE IF EXISTS account_fact;
DELETE FROM meta WHERE key = 'schema:account' OR key LIKE 'schema-sum:account:%';
DELETE FROM receipt WHERE service = 'account';
