-- The notes written before this step are let go, once.
DELETE FROM memory_device_memory;

DELETE FROM memory_device_search;
