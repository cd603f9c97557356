-- A save counts only what it changed. Recounting the whole session's
-- messages and leaves after every turn made a turn's cost grow with the
-- conversation, and the leaf count, a self-join, was planned within the
-- function as a nested loop over every pair of the session's messages once
-- the plan was cached: a save of a session of 900 messages took 20 ms.
--
-- The counts move by what the save did: message_count by the rows added and
-- removed, branch_count (the leaves, messages no message names as parent) by
-- the change among the messages whose leaf status the save can change: the
-- ones it adds, rewrites or removes, and their parents before and after.
-- Every other message keeps its children. Everything else is as before (see
-- 034_session_save_changes).
--
-- Each look-up below is a subquery per message that names a whole key of an
-- index: the plan PL/pgSQL caches for a statement is made for the average
-- session, of a few messages, and a statement that matched a set of the
-- session's messages at once was planned as a scan of all of them.

CREATE OR REPLACE FUNCTION session_save_changes(
  p_key TEXT, p_base_active TEXT, p_base_empty BOOLEAN, p_active TEXT, p_removed TEXT[],
  p_rewrites INT, p_ids TEXT[], p_parents TEXT[], p_roles TEXT[], p_contents TEXT[], p_models TEXT[],
  p_providers TEXT[], p_metas TEXT[], p_created_us BIGINT[]) RETURNS BOOLEAN AS $$
DECLARE
  stored TEXT;
  touched TEXT[] := p_removed || p_ids || p_parents;
  msg TEXT;
  leaves_before BIGINT;
  removed_n BIGINT := 0;
  added_n BIGINT := 0;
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

  -- The stored parents of the messages removed or rewritten lose a child.
  FOREACH msg IN ARRAY p_removed || p_ids[1:p_rewrites] LOOP
    touched := touched || (SELECT m.parent_id FROM session_messages m WHERE m.session_key = p_key AND m.id = msg);
  END LOOP;
  touched := ARRAY(SELECT DISTINCT t FROM unnest(touched) AS t WHERE t IS NOT NULL AND t <> '');
  leaves_before := (SELECT COUNT(*) FROM unnest(touched) AS t(id)
    WHERE (SELECT TRUE FROM session_messages m WHERE m.session_key = p_key AND m.id = t.id)
      AND (SELECT TRUE FROM session_messages c WHERE c.session_key = p_key AND c.parent_id = t.id LIMIT 1) IS NULL);

  IF cardinality(p_removed) > 0 THEN
    DELETE FROM session_messages WHERE session_key = p_key AND id = ANY(p_removed);
    GET DIAGNOSTICS removed_n = ROW_COUNT;
  END IF;

  IF p_rewrites > 0 THEN
    UPDATE session_messages m
    SET parent_id = u.parent_id, role = u.role, content = u.content::jsonb, model = u.model,
        provider = u.provider, meta = NULLIF(u.meta, '')::jsonb
    FROM unnest(p_ids, p_parents, p_roles, p_contents, p_models, p_providers, p_metas) WITH ORDINALITY
         AS u(id, parent_id, role, content, model, provider, meta, n)
    WHERE u.n <= p_rewrites AND m.session_key = p_key AND m.id = u.id;
  END IF;

  INSERT INTO session_messages (session_key, id, parent_id, role, content, model, provider, meta, created_at)
  SELECT p_key, u.id, u.parent_id, u.role, u.content::jsonb, u.model, u.provider, NULLIF(u.meta, '')::jsonb,
         TIMESTAMPTZ 'epoch' + u.us * INTERVAL '1 microsecond'
  FROM unnest(p_ids, p_parents, p_roles, p_contents, p_models, p_providers, p_metas, p_created_us)
       WITH ORDINALITY AS u(id, parent_id, role, content, model, provider, meta, us, n)
  WHERE u.n > p_rewrites
  ORDER BY u.n
  ON CONFLICT (session_key, id) DO NOTHING;
  GET DIAGNOSTICS added_n = ROW_COUNT;

  UPDATE sessions SET
    active_id = CASE WHEN stored = p_base_active OR stored = '' OR stored = ANY(p_removed) THEN p_active
                     ELSE stored END,
    message_count = message_count + added_n - removed_n,
    branch_count = branch_count - leaves_before + (SELECT COUNT(*) FROM unnest(touched) AS t(id)
      WHERE (SELECT TRUE FROM session_messages m WHERE m.session_key = p_key AND m.id = t.id)
        AND (SELECT TRUE FROM session_messages c WHERE c.session_key = p_key AND c.parent_id = t.id LIMIT 1) IS NULL),
    updated_at = NOW()
  WHERE session_key = p_key;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

INSERT INTO schema_migrations (version) VALUES ('035_session_save_counts') ON CONFLICT (version) DO NOTHING;
