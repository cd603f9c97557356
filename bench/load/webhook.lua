-- wrk script: POSTs distinct Telegram updates to a bot's webhook, as the Bot
-- API delivers them, WEBHOOK_UPDATES of them over all WEBHOOK_THREADS threads
-- (wrk's -t), from WEBHOOK_CHATS private chats, with WEBHOOK_SECRET as the
-- secret-token header. A thread that has sent its share keeps its
-- connections busy with posts under a wrong secret (401, no update) until
-- the answers of its share are in, then stops (wrk's --timeout must be
-- longer than the slowest answer, or a thread waits out wrk's -d). done() prints
-- "webhook updates: accepted N, refused M" (200, and any other status).

local threads = {}
local count = 0

function setup(thread)
  thread:set("index", count)
  count = count + 1
  table.insert(threads, thread)
end

function init(args)
  quota = math.floor(tonumber(os.getenv("WEBHOOK_UPDATES")) / tonumber(os.getenv("WEBHOOK_THREADS")))
  chats = tonumber(os.getenv("WEBHOOK_CHATS"))
  secret = os.getenv("WEBHOOK_SECRET")
  sent, accepted, refused = 0, 0, 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  if sent >= quota then
    return wrk.format(nil, nil, {["X-Telegram-Bot-Api-Secret-Token"] = "not-the-secret"}, "{}")
  end
  sent = sent + 1
  local id = index * 10000000 + sent
  local chat = 1000 + (id % chats)
  local body = string.format(
    '{"update_id":%d,"message":{"message_id":%d,"date":1700000000,' ..
    '"chat":{"id":%d,"type":"private"},"from":{"id":%d,"is_bot":false,"first_name":"Load"},"text":"load %d"}}',
    id, id, chat, chat, id)
  return wrk.format(nil, nil, {["X-Telegram-Bot-Api-Secret-Token"] = secret}, body)
end

function response(status, headers, body)
  if status == 401 then return end
  if status == 200 then accepted = accepted + 1 else refused = refused + 1 end
  if accepted + refused >= quota then wrk.thread:stop() end
end

function done(summary, latency, requests)
  local a, r = 0, 0
  for _, t in ipairs(threads) do
    a = a + t:get("accepted")
    r = r + t:get("refused")
  end
  io.write(string.format("webhook updates: accepted %d, refused %d\n", a, r))
end
