-- Receipt format 2. A reserved receipt, the recorded intent of a remote operation whose outcome
-- is still uncertain, has expires_at = 9223372036854775807 (the largest signed 64-bit integer);
-- a completed result never does.
--
-- This step changes no row. It exists to raise the store to step 2: the step and schema:store = 2
-- are recorded in one transaction, so a program that knows only one store step refuses this
-- store when it opens it, before it could read a reservation as a completed result. The boundary
-- stays after every reservation has completed.
SELECT 1;
