-- A turn stores its user's message as it starts, in the statement that
-- loads the conversation for the turn: the message is kept even when the
-- turn never ends (a crash), and every reader sees it while the answer is
-- being made. The function adds the message below the active one (creating
-- the session when there is none), makes it active, and returns the
-- session as the session store's load reads it: one row per message, the
-- header's active ID on each, and one row with NULL message columns for a
-- session without messages.
--
-- A message ID the session already holds (written by another server, say)
-- is replaced by the next free "msg_<n>" of the session, so the message is
-- never lost to a conflict.

CREATE OR REPLACE FUNCTION session_load_adding(
  p_key TEXT, p_id TEXT, p_role TEXT, p_content TEXT, p_model TEXT, p_provider TEXT, p_meta TEXT,
  p_created_us BIGINT)
RETURNS TABLE (o_active TEXT, o_id TEXT, o_parent TEXT, o_role TEXT, o_content TEXT, o_model TEXT,
               o_provider TEXT, o_meta TEXT, o_created_us BIGINT) AS $$
DECLARE
  stored TEXT;
  parent TEXT := '';
  new_id TEXT := p_id;
  new_leaf INT := 1;
BEGIN
  INSERT INTO sessions (session_key, active_id, created_at, updated_at)
  VALUES (p_key, '', NOW(), NOW())
  ON CONFLICT (session_key) DO NOTHING;
  SELECT s.active_id INTO stored FROM sessions s WHERE s.session_key = p_key FOR UPDATE;

  -- The parent is the active message as a load resolves it: the stored one
  -- when it is among the messages, else the last message; none when the
  -- header names none.
  IF stored <> '' THEN
    IF (SELECT TRUE FROM session_messages m WHERE m.session_key = p_key AND m.id = stored) THEN
      parent := stored;
    ELSE
      parent := COALESCE((SELECT m.id FROM session_messages m WHERE m.session_key = p_key
                          ORDER BY m.created_at DESC, m.id DESC LIMIT 1), '');
    END IF;
  END IF;
  IF parent <> '' AND (SELECT TRUE FROM session_messages c
                       WHERE c.session_key = p_key AND c.parent_id = parent LIMIT 1) IS NULL THEN
    new_leaf := 0;  -- the parent was a leaf; the message takes its place
  END IF;

  IF (SELECT TRUE FROM session_messages m WHERE m.session_key = p_key AND m.id = new_id) THEN
    new_id := 'msg_' || (SELECT COALESCE(MAX(substring(m.id FROM 5)::NUMERIC), 0) + 1
                         FROM session_messages m WHERE m.session_key = p_key AND m.id ~ '^msg_[0-9]{1,19}$');
  END IF;

  INSERT INTO session_messages (session_key, id, parent_id, role, content, model, provider, meta, created_at)
  VALUES (p_key, new_id, parent, p_role, p_content::jsonb::text, p_model, p_provider, NULLIF(p_meta, '')::jsonb,
          TIMESTAMPTZ 'epoch' + p_created_us * INTERVAL '1 microsecond');
  UPDATE sessions SET active_id = new_id, message_count = message_count + 1,
                      branch_count = branch_count + new_leaf, updated_at = NOW()
  WHERE session_key = p_key;

  RETURN QUERY
    SELECT s.active_id, m.id, m.parent_id, m.role, m.content, m.model, m.provider, m.meta::text,
           (EXTRACT(EPOCH FROM m.created_at) * 1000000)::BIGINT
    FROM sessions s LEFT JOIN session_messages m ON m.session_key = s.session_key
    WHERE s.session_key = p_key ORDER BY m.created_at, m.id;
END;
$$ LANGUAGE plpgsql;

INSERT INTO schema_migrations (version) VALUES ('040_session_load_adding') ON CONFLICT (version) DO NOTHING;
