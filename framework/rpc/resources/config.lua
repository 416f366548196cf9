-- The built-in configuration script, compiled into the library and run when
-- lua_plugin.load names "builtin" and no listed script file exists.
--
-- PLACEHOLDER: the real content (helper list, override file, metrics
-- database and the monitor function) comes later. Until then the script only
-- has to compile and run, so that the embedding and the default load work.

info("loading builtin config script")
