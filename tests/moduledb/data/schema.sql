-- The five tables of the panel module's database, as far as the collector uses them.
-- The module owns the real schema. Here the columns the collector reads or writes carry
-- no declared type, so every value keeps the storage class it was given (an INTEGER
-- stays INTEGER, 5.0 stays REAL, '' stays TEXT) and the tests see exactly what was bound.
-- The row ids of the event tables stand for the module's own key columns.
CREATE TABLE module_vardell_param (param, val);
CREATE TABLE module_vardell_service (id, name, label);
CREATE TABLE module_vardell_service_event (row_id INTEGER PRIMARY KEY, time, service_id, name);
CREATE TABLE module_vardell_disk_event (row_id INTEGER PRIMARY KEY, time, device, name, mount_point, fs_size,
  used_size, inodes_num, used_inodes);
CREATE TABLE module_vardell_sys_stat (row_id INTEGER PRIMARY KEY, time, type, value, service_id);
