-- wrk script: POSTs JSON-RPC calls of RPC_METHOD (server.info, or chat.send
-- with a conversation of its own per call) to /rpc with RPC_TOKEN as the
-- bearer token. done() prints "rpc answers: N results, M queue overloaded,
-- K other errors".

local threads = {}
local count = 0

function setup(thread)
  thread:set("index", count)
  count = count + 1
  table.insert(threads, thread)
end

function init(args)
  method = os.getenv("RPC_METHOD")
  n, results, overloaded, errors = 0, 0, 0, 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Authorization"] = "Bearer " .. os.getenv("RPC_TOKEN")
end

function request()
  n = n + 1
  local params = "{}"
  if method == "chat.send" then
    params = string.format('{"body":"say ok","session_key":"wrk-%d-%d"}', index, n)
  end
  return wrk.format(nil, nil, nil,
    string.format('{"jsonrpc":"2.0","id":%d,"method":"%s","params":%s}', n, method, params))
end

function response(status, headers, body)
  if status == 200 and body:find('"result"', 1, true) then
    results = results + 1
  elseif body:find("queue overloaded", 1, true) then
    overloaded = overloaded + 1
  else
    errors = errors + 1
  end
end

function done(summary, latency, requests)
  local r, o, e = 0, 0, 0
  for _, t in ipairs(threads) do
    r = r + t:get("results")
    o = o + t:get("overloaded")
    e = e + t:get("errors")
  end
  io.write(string.format("rpc answers: %d results, %d queue overloaded, %d other errors\n", r, o, e))
end
