-- The five tables of the panel module's database, as far as the collector uses them.
-- The module owns the real schema; columns without a declared type keep values as stored.
CREATE TABLE module_vardell_param (param, val);
CREATE TABLE module_vardell_service (id INTEGER PRIMARY KEY, name, label);
CREATE TABLE module_vardell_service_event (id INTEGER PRIMARY KEY, time INTEGER, service_id INTEGER, name TEXT);
CREATE TABLE module_vardell_disk_event (id INTEGER PRIMARY KEY, time INTEGER, device TEXT, name TEXT,
  mount_point TEXT, fs_size INTEGER, used_size INTEGER, inodes_num INTEGER, used_inodes INTEGER);
CREATE TABLE module_vardell_sys_stat (id INTEGER PRIMARY KEY, time INTEGER, type TEXT, value REAL, service_id INTEGER);
