-- Every feed reads everything again, its cursor gone.
DELETE FROM records_search;
DELETE FROM records_record;
DELETE FROM records_swept;
DELETE FROM records_feed;
