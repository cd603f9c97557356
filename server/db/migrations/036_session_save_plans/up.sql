-- A save plans its statements once per connection. PL/pgSQL caches a plan
-- for each statement, but a statement whose parameters the planner uses
-- (the arrays unnested, the session's key) is planned again on every call
-- as long as the plan made for the values at hand looks cheaper than the
-- generic one, which for these statements is always: every turn's save
-- planned each statement anew, most of what the save cost.
--
-- The function now runs its generic plans from the first call. For that,
-- every statement names a whole key of an index for each message it reads
-- or writes, so that the generic plan is the same index look-up whatever
-- the session's length: the removals and rewrites, which named the session
-- and a set of IDs, each go one message at a time (a generic plan for the
-- set scanned the whole session). Everything else is as before (see
-- 035_session_save_counts).

CREATE OR REPLACE FUNCTION session_save_changes(
  p_key TEXT, p_base_active TEXT, p_base_empty BOOLEAN, p_active TEXT, p_removed TEXT[],
  p_rewrites INT, p_ids TEXT[], p_parents TEXT[], p_roles TEXT[], p_contents TEXT[], p_models TEXT[],
  p_providers TEXT[], p_metas TEXT[], p_created_us BIGINT[]) RETURNS BOOLEAN AS $$
DECLARE
  stored TEXT;
  touched TEXT[] := p_removed || p_ids || p_parents;
  msg TEXT;
  n INT;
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

  FOREACH msg IN ARRAY p_removed LOOP
    DELETE FROM session_messages WHERE session_key = p_key AND id = msg;
    IF FOUND THEN
      removed_n := removed_n + 1;
    END IF;
  END LOOP;

  FOR n IN 1..p_rewrites LOOP
    UPDATE session_messages
    SET parent_id = p_parents[n], role = p_roles[n], content = p_contents[n]::jsonb, model = p_models[n],
        provider = p_providers[n], meta = NULLIF(p_metas[n], '')::jsonb
    WHERE session_key = p_key AND id = p_ids[n];
  END LOOP;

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
$$ LANGUAGE plpgsql
SET plan_cache_mode = force_generic_plan;

INSERT INTO schema_migrations (version) VALUES ('036_session_save_plans') ON CONFLICT (version) DO NOTHING;
