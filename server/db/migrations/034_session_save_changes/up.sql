-- A run saves what it changed in a session since it loaded it. Done from the
-- client this took five round trips (begin, lock the header, write, count,
-- commit) at the end of every turn; as one function call it takes one, with
-- the same steps in the same order. Each statement of the function reads a
-- fresh snapshot, so the counts taken after the header's lock see every
-- message that a writer holding the lock before committed.
--
-- p_base_empty says the caller loaded no messages: a missing header is then
-- created; otherwise the session was deleted meanwhile and nothing is
-- written (the function returns false). The active message becomes
-- p_active unless another writer moved it since p_base_active was loaded
-- (and did not move it to a message this save removes).
--
-- The message arrays hold one entry per message to write, in order: the
-- first p_rewrites rewrite the stored message of their ID (its creation time
-- stays), the others are added unless their ID is stored. A meta of '' is
-- none.
CREATE OR REPLACE FUNCTION session_save_changes(
  p_key TEXT, p_base_active TEXT, p_base_empty BOOLEAN, p_active TEXT, p_removed TEXT[],
  p_rewrites INT, p_ids TEXT[], p_parents TEXT[], p_roles TEXT[], p_contents TEXT[], p_models TEXT[],
  p_providers TEXT[], p_metas TEXT[], p_created_us BIGINT[]) RETURNS BOOLEAN AS $$
DECLARE
  stored TEXT;
BEGIN
  SELECT active_id INTO stored FROM sessions WHERE session_key = p_key FOR UPDATE;
  IF NOT FOUND THEN
    IF NOT p_base_empty THEN
      RETURN FALSE;
    END IF;
    INSERT INTO sessions (session_key, active_id, created_at, updated_at)
    VALUES (p_key, p_active, NOW(), NOW())
    ON CONFLICT (session_key) DO UPDATE SET active_id = EXCLUDED.active_id, updated_at = NOW();
    stored := p_base_active;
  END IF;

  IF cardinality(p_removed) > 0 THEN
    DELETE FROM session_messages WHERE session_key = p_key AND id = ANY(p_removed);
  END IF;

  UPDATE session_messages m
  SET parent_id = u.parent_id, role = u.role, content = u.content::jsonb, model = u.model,
      provider = u.provider, meta = NULLIF(u.meta, '')::jsonb
  FROM unnest(p_ids, p_parents, p_roles, p_contents, p_models, p_providers, p_metas) WITH ORDINALITY
       AS u(id, parent_id, role, content, model, provider, meta, n)
  WHERE u.n <= p_rewrites AND m.session_key = p_key AND m.id = u.id;

  INSERT INTO session_messages (session_key, id, parent_id, role, content, model, provider, meta, created_at)
  SELECT p_key, u.id, u.parent_id, u.role, u.content::jsonb, u.model, u.provider, NULLIF(u.meta, '')::jsonb,
         TIMESTAMPTZ 'epoch' + u.us * INTERVAL '1 microsecond'
  FROM unnest(p_ids, p_parents, p_roles, p_contents, p_models, p_providers, p_metas, p_created_us)
       WITH ORDINALITY AS u(id, parent_id, role, content, model, provider, meta, us, n)
  WHERE u.n > p_rewrites
  ORDER BY u.n
  ON CONFLICT (session_key, id) DO NOTHING;

  UPDATE sessions SET
    active_id = CASE WHEN stored = p_base_active OR stored = '' OR stored = ANY(p_removed) THEN p_active
                     ELSE stored END,
    message_count = (SELECT COUNT(*) FROM session_messages WHERE session_key = p_key),
    branch_count = (SELECT COUNT(*) FROM session_messages m
                    LEFT JOIN session_messages c ON c.session_key = m.session_key AND c.parent_id = m.id
                    WHERE m.session_key = p_key AND c.id IS NULL),
    updated_at = NOW()
  WHERE session_key = p_key;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

INSERT INTO schema_migrations (version) VALUES ('034_session_save_changes') ON CONFLICT (version) DO NOTHING;
