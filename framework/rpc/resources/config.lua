-- The built-in configuration script, compiled into the library and run when
-- lua_plugin.load names "builtin" and no listed script file exists.
--
-- It names the helpers to start, applies the override file whenever its
-- content changes, records the metrics snapshot once a second as a row of
-- metric_data.sqlite3 (24 hours kept) and defines `monitor`, which returns
-- the rows added since its previous call as text lines, and `memory_diag`
-- for the script console.
--
-- Note: in these interpreters the global `error` logs and returns; a script
-- error is raised with `assert`.

info("loading builtin config script")

local HELPERS = "CtrlSocket;ZorvexHelper;Mirror"
local DB_FILE = "metric_data.sqlite3"
local DEFAULT_OVERRIDE_FILE = "/etc/oru/override.properties"
local RETENTION_MS = 86400000
local MONITOR_MAX_ROWS = 3600
-- Waits for outside users of the file (a sqlite3 shell that writes, a
-- checkpoint) at most this long per statement, so that they cost no rows;
-- the table creation at load may wait longer.
local BUSY_TIMEOUT_MS = 50
local SCHEMA_BUSY_TIMEOUT_MS = 1000

-- The value columns of `metric`, in table order; `id` comes first and
-- `gpu_info` last. Every statement is built from this fixed list only.
local COLUMNS = {
  "connections", "requests", "failed_connections", "failed_requests",
  "traffic_in", "traffic_out", "response_time", "response_success",
  "response_upgrade", "response_timeout", "response_auth_failed",
  "response_queue_isfull", "response_processor_timeout",
  "response_processor_failed", "TIMESTAMP", "SPEED_IN", "SPEED_OUT", "QPS",
  "RT", "CPS",
}

local function raise(message)
  assert(false, message)
end

-- ---- helpers ---------------------------------------------------------------

-- A helper that cannot start must not keep the metrics from being recorded.
do
  local ok, err = pcall(oru.veltrine_property_put, "rpc.helpers", HELPERS)
  if not ok then
    warn("starting the helpers failed: " .. tostring(err))
  end
end

-- ---- override file -------------------------------------------------------

local override_file = oru.veltrine_property_get("lua_plugin.override_file")
if override_file == "" then
  override_file = DEFAULT_OVERRIDE_FILE
end
local override_text = nil

-- The file's content when it differs from the last content seen; nil when it
-- is unchanged or cannot be read (a deleted file keeps the last content, so
-- writing it back unchanged is no change).
local function override_changed()
  local f = io.open(override_file, "rb")
  if not f then
    return nil
  end
  local text = f:read("a")
  f:close()
  if text == nil or text == override_text then
    return nil
  end
  override_text = text
  return text
end

local function check_override()
  local text = override_changed()
  if text ~= nil and oru.veltrine_property_merge(text) then
    info("success load override file.")
  end
end

-- A file present at load is applied only once its content changes.
override_changed()

-- ---- database ----------------------------------------------------------------

local db, _, open_error = sqlite3.open(DB_FILE,
  sqlite3.OPEN_READWRITE + sqlite3.OPEN_CREATE + sqlite3.OPEN_FULLMUTEX)
assert(db, "cannot open " .. DB_FILE .. ": " .. tostring(open_error))

local function integer_columns()
  local parts = {}
  for i, name in ipairs(COLUMNS) do
    parts[i] = name .. " INTEGER"
  end
  return table.concat(parts, ", ")
end

local SCHEMA = "CREATE TABLE IF NOT EXISTS metric(id INTEGER PRIMARY KEY, "
  .. integer_columns() .. ", gpu_info TEXT);"
  .. "CREATE TABLE IF NOT EXISTS cursor(id INTEGER PRIMARY KEY, cur_id INTEGER);"
  .. "INSERT INTO cursor(id, cur_id) SELECT 0, 0 WHERE NOT EXISTS (SELECT 1 FROM cursor WHERE id = 0);"
  -- The retention delete and the monitor's pairing by second look rows up
  -- through these instead of scanning the day's rows.
  .. "CREATE INDEX IF NOT EXISTS metric_timestamp ON metric(TIMESTAMP);"
  .. "CREATE INDEX IF NOT EXISTS metric_second ON metric(round(TIMESTAMP / 1000.0));"

db:busy_timeout(SCHEMA_BUSY_TIMEOUT_MS)
-- Without the tables nothing is recorded; the rest of the script still runs.
local recording = db:exec(SCHEMA) == sqlite3.OK
if not recording then
  error("create table error: " .. db:errmsg())
end
db:busy_timeout(BUSY_TIMEOUT_MS)
if recording then
  -- A row is committed while the store's lock is held: commits append to a
  -- write-ahead log without waiting for the disk, and outside readers never
  -- hold the writer up. A crash of the machine loses at most the last rows.
  db:exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;")
end

-- ---- GPUs ------------------------------------------------------------------

local function first_line(command)
  local f = io.popen(command, "r")
  if not f then
    return nil
  end
  local line = f:read("l")
  f:close()
  return line
end

local gpu_count = 0
if os.execute("nvidia-smi > /dev/null 2>&1") then
  local line = first_line("nvidia-smi --query-gpu=count --format=csv,noheader,nounits")
  -- A count that is not a whole number means no GPU.
  local digits = line and line:match("^%s*(%d+)%s*$")
  local count = digits and math.tointeger(tonumber(digits))
  if count and count > 0 then
    gpu_count = count
  end
end

-- JSON object from GPU index to its utilisation texts; a GPU whose line is
-- missing or does not match is left out.
local function gpu_text()
  local gpus = {}
  for i = 0, gpu_count - 1 do
    local line = first_line("nvidia-smi --id=" .. i
      .. " --query-gpu=utilization.gpu,utilization.memory --format=csv,noheader,nounits")
    local gpu, memory = (line or ""):match("([%d|%.]+), ([%d|%.]+)")
    if gpu then
      gpus[tostring(i)] = { gpu = gpu, gpu_memory = memory }
    end
  end
  return cjson.encode(gpus)
end

-- ---- the metric row ----------------------------------------------------------

local function placeholders(prefix)
  local parts = {}
  for i, name in ipairs(COLUMNS) do
    parts[i] = prefix .. name
  end
  return table.concat(parts, ", ")
end

local INSERT_SQL = "INSERT INTO metric(" .. placeholders("") .. ", gpu_info) VALUES("
  .. placeholders(":") .. ", :gpu_info)"
local DELETE_SQL = "DELETE FROM metric WHERE TIMESTAMP < :bound"
local insert_stmt = nil
local delete_stmt = nil

-- The rpc.metric subtree as a table of texts, with the GPU text added.
local function snapshot()
  local dump = oru.veltrine_property_dump_object("rpc.metric")
  local row = dump and cjson.decode(dump)
  if type(row) ~= "table" then
    row = {}
  end
  row.gpu_info = gpu_text()
  if row._print_ ~= nil and row._print_ ~= "0" then
    io.stdout:write("[METRIC] ", cjson.encode(row), "\n")
    io.stdout:flush()
  end
  return row
end

local function bindable(value, fallback)
  local kind = type(value)
  if kind == "string" or kind == "number" then
    return value
  end
  return fallback
end

-- A new prepared statement, or nil after a WARN line naming it.
local function prepare(sql, name)
  local stmt, rc = db:prepare(sql)
  if not stmt then
    warn(string.format("sqlite %s prepare error(%d): %s", name, rc, db:errmsg()))
  end
  return stmt
end

local function drop_insert_stmt()
  insert_stmt:finalize()
  insert_stmt = nil
end

local function insert_row(row)
  insert_stmt = insert_stmt or prepare(INSERT_SQL, "insert_stmt")
  if not insert_stmt then
    return
  end
  local values = { gpu_info = bindable(row.gpu_info, "") }
  for _, name in ipairs(COLUMNS) do
    values[name] = bindable(row[name], 0)
  end
  local rc = insert_stmt:bind_names(values)
  if rc ~= sqlite3.OK then
    warn(string.format("insert2db bind error(%d): %s", rc, db:errmsg()))
    drop_insert_stmt()
    return
  end
  rc = insert_stmt:step()
  if rc ~= sqlite3.DONE then
    warn(string.format("insert2db step error(%d): %s", rc, db:errmsg()))
    drop_insert_stmt()
    return
  end
  insert_stmt:reset()
end

local function delete_before(bound)
  delete_stmt = delete_stmt or prepare(DELETE_SQL, "delete_stmt")
  if not delete_stmt then
    return
  end
  local rc = delete_stmt:bind_names({ bound = bound })
  if rc == sqlite3.OK then
    rc = delete_stmt:step()
  end
  if rc ~= sqlite3.DONE then
    warn(string.format("delete old metric error(%d): %s", rc, db:errmsg()))
  end
  delete_stmt:reset()
end

-- Inserts the row and deletes what is older than `bound` (when it is a
-- number) in one transaction, which is always ended.
local function store_row(row, bound)
  local began = db:exec("BEGIN") == sqlite3.OK
  local ok, err = pcall(function()
    insert_row(row)
    if bound then
      delete_before(bound)
    end
  end)
  if began and db:exec("COMMIT") ~= sqlite3.OK then
    warn("metric commit error: " .. db:errmsg())
    db:exec("ROLLBACK")
  end
  assert(ok, err)
end

local function collect()
  collectgarbage("collect")
  oru.veltrine_property_put("lua_plugin.memory", collectgarbage("count") * 1024)
end

local function ontimer(timestamp)
  check_override()
  local row = snapshot()
  if recording then
    local now = tonumber(timestamp)
    store_row(row, now and now - RETENTION_MS)
    if not now then
      raise("metric timestamp is not a number: " .. tostring(timestamp))
    end
  end
  collect()
end

-- ---- monitor -----------------------------------------------------------------

local cursor = 0
if recording then
  for cur_id in db:urows("SELECT cur_id FROM cursor") do
    cursor = cur_id ~= nil and math.tointeger(tonumber(cur_id)) or 0
  end
end
info("current meritc id:" .. cursor)

-- The response counters that get a per-second line, in line order, with
-- their status codes.
local STATUS_COUNTERS = {
  { "response_upgrade", "100" },
  { "response_timeout", "408" },
  { "response_auth_failed", "401" },
  { "response_queue_isfull", "450" },
  { "response_processor_timeout", "499" },
  { "response_processor_failed", "500" },
  { "response_success", "200" },
}

local function select_sql()
  local differences = {}
  for i, counter in ipairs(STATUS_COUNTERS) do
    local name = counter[1]
    differences[i] = "t1." .. name .. " - t0." .. name
  end
  -- Each row pairs with the rows one second (rounded) earlier.
  return "SELECT t1.connections, t1.requests, t1.traffic_in, t1.traffic_out, t1.RT, "
    .. "t1.SPEED_IN, t1.SPEED_OUT, t1.TIMESTAMP, t1.gpu_info, "
    .. "t1.response_upgrade, t1.response_timeout, t1.response_auth_failed, "
    .. "t1.response_queue_isfull, t1.response_processor_timeout, "
    .. "t1.response_processor_failed, t1.response_success, "
    .. table.concat(differences, ", ")
    .. " FROM metric AS t1 JOIN metric AS t0"
    .. " ON round(t0.TIMESTAMP / 1000.0) = round(t1.TIMESTAMP / 1000.0) - 1"
    .. " WHERE t1.id > :p AND t1.id <= :c AND t0.id > :p0"
    .. " ORDER BY t1.id, t0.id"
end

local SELECT_SQL = select_sql()
local UPDATE_CURSOR_SQL = "UPDATE cursor SET cur_id = :c WHERE id = 0"
local select_stmt = nil

-- A value as the interpreter writes numbers, except that a whole float is
-- written without ".0"; NULL and what is not a number are 0.
local function number_text(value)
  if math.type(value) == "integer" then
    return tostring(value)
  end
  local n = value ~= nil and tonumber(value) or nil
  if n == nil then
    return "0"
  end
  if math.type(n) == "integer" then
    return tostring(n)
  end
  if n == math.floor(n) and n >= -2 ^ 63 and n < 2 ^ 63 then
    return string.format("%d", n)
  end
  return string.format("%.14g", n)
end

-- GPU utilisation texts as the tool gave them; anything else as a number.
local function gpu_value(value)
  if type(value) == "string" and value:match("^[%d|%.]+$") then
    return value
  end
  return number_text(value)
end

-- (index, utilisation, memory utilisation) of a stored gpu_info, sorted by
-- index; one zero entry when it names no GPU or is not a JSON object.
local NO_GPU = { { "0", "0", "0" } }

local function gpus_of(text)
  if text == "{}" then
    return NO_GPU
  end
  local list = {}
  local info = type(text) == "string" and text:match("^%s*{") and cjson_safe.decode(text)
  if type(info) == "table" then
    for index, gpu in pairs(info) do
      if type(index) == "string" and index:match("^%d+$") then
        if type(gpu) ~= "table" then
          gpu = {}
        end
        list[#list + 1] = { index, gpu_value(gpu.gpu), gpu_value(gpu.gpu_memory) }
      end
    end
  end
  if #list == 0 then
    return NO_GPU
  end
  table.sort(list, function(a, b)
    if #a[1] ~= #b[1] then
      return #a[1] < #b[1]
    end
    return a[1] < b[1]
  end)
  return list
end

-- The text before the value of each metric line, and the result column of
-- the select that holds the value, in line order.
local METRIC_LINES = {
  { "connections{} ", 1 },
  { "requests{} ", 2 },
  { "traffic_in{} ", 3 },
  { "traffic_out{} ", 4 },
  { "RT{} ", 5 },
  { 'SPEED_IN{direction="in"} ', 6 },
  { 'SPEED_OUT{direction="out"} ', 7 },
}
for i, counter in ipairs(STATUS_COUNTERS) do
  local tag = '{status_code="' .. counter[2] .. '"} '
  METRIC_LINES[#METRIC_LINES + 1] = { counter[1] .. tag, 9 + i }
  METRIC_LINES[#METRIC_LINES + 1] = { "QPS" .. tag, 16 + i }
end

local function add_row_lines(lines, r)
  local stamp = " " .. number_text(r[8])
  local n = #lines
  for _, entry in ipairs(METRIC_LINES) do
    n = n + 1
    lines[n] = entry[1] .. number_text(r[entry[2]]) .. stamp
  end
  for _, gpu in ipairs(gpus_of(r[9])) do
    local tag = '{gpu_device_id="' .. gpu[1] .. '"} '
    lines[n + 1] = "gpu" .. tag .. gpu[2] .. stamp
    lines[n + 2] = "gpu_memory" .. tag .. gpu[3] .. stamp
    n = n + 2
  end
end

local function selected_lines(stmt)
  local lines = {}
  for r in stmt:rows() do
    add_row_lines(lines, r)
  end
  return lines
end

local function store_cursor(c)
  local stmt = prepare(UPDATE_CURSOR_SQL, "cursor_stmt")
  if not stmt then
    return false
  end
  local rc = stmt:bind_names({ c = c })
  if rc == sqlite3.OK then
    rc = stmt:step()
  end
  stmt:finalize()
  if rc ~= sqlite3.DONE then
    warn(string.format("update cursor error(%d): %s", rc, db:errmsg()))
    return false
  end
  return true
end

-- The lines of the rows inserted since the previous call (at most the 3600
-- newest). A failed call moves no cursor, so its rows come with the next one.
function monitor(args)
  if not recording then
    return ""
  end
  local p = cursor
  local c = db:last_insert_rowid()
  if p + MONITOR_MAX_ROWS < c then
    p = c - MONITOR_MAX_ROWS
  end
  select_stmt = select_stmt or prepare(SELECT_SQL, "select_stmt")
  if not select_stmt then
    return ""
  end
  local rc = select_stmt:bind_names({ p = p, c = c, p0 = p - 1 })
  if rc ~= sqlite3.OK then
    warn(string.format("select_stmt bind error(%d): %s", rc, db:errmsg()))
    select_stmt:finalize()
    select_stmt = nil
    return ""
  end
  local ok, lines = pcall(selected_lines, select_stmt)
  select_stmt:reset()
  if not ok then
    warn("monitor select error: " .. tostring(lines))
    return ""
  end
  if not store_cursor(c) then
    return ""
  end
  cursor = c
  return table.concat(lines, "\n")
end

function memory_diag()
  return cjson.encode(cjson.decode(oru.veltrine_memory_diag_info()))
end

oru.veltrine_signal_register("rpc.metric.TIMESTAMP", ontimer, oru.SIG_EDGE)
