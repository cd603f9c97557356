-- Personas (trust tiers of channel senders other than the owner), audience
-- policies for senders without one, the audit log of administrative changes,
-- and the persona settings.

CREATE TABLE personas (
  id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  tier           TEXT NOT NULL CHECK (tier IN ('operator', 'audience')),
  display_name   TEXT NOT NULL DEFAULT '',
  channel_type   TEXT,
  account_id     TEXT,
  sender_id      TEXT,
  identity_link  TEXT,
  tool_overrides JSONB NOT NULL DEFAULT '{}',
  runner_policy  JSONB NOT NULL DEFAULT '{}',
  persist_memory BOOLEAN NOT NULL DEFAULT false,
  status         TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'suspended', 'revoked')),
  created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  revoked_at     TIMESTAMPTZ,
  expires_at     TIMESTAMPTZ,
  created_by     TEXT NOT NULL DEFAULT 'owner',
  CONSTRAINT personas_binding_unique UNIQUE NULLS NOT DISTINCT (channel_type, account_id, sender_id)
);
CREATE INDEX idx_personas_tier ON personas (tier);
CREATE INDEX idx_personas_status ON personas (status);
CREATE INDEX idx_personas_identity_link ON personas (identity_link) WHERE identity_link IS NOT NULL;
CREATE INDEX idx_personas_expires_at ON personas (expires_at) WHERE expires_at IS NOT NULL;
CREATE TRIGGER set_personas_updated_at
  BEFORE UPDATE ON personas
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE audience_policies (
  id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  channel_type    TEXT NOT NULL,
  account_id      TEXT NOT NULL,
  chat_id         TEXT,
  enabled         BOOLEAN NOT NULL DEFAULT true,
  memory_access   TEXT NOT NULL DEFAULT 'none' CHECK (memory_access IN ('none', 'read_only')),
  tool_overrides  JSONB NOT NULL DEFAULT '{}',
  runner_policy   JSONB NOT NULL DEFAULT '{}',
  persist_memory  BOOLEAN NOT NULL DEFAULT false,
  rate_limit      JSONB NOT NULL DEFAULT '{"requests_per_minute": 10, "requests_per_hour": 60}',
  response_config JSONB NOT NULL DEFAULT '{}',
  created_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  CONSTRAINT audience_policies_scope_unique UNIQUE NULLS NOT DISTINCT (channel_type, account_id, chat_id)
);
CREATE TRIGGER set_audience_policies_updated_at
  BEFORE UPDATE ON audience_policies
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE persona_audit_log (
  id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  persona_id UUID,
  action     TEXT NOT NULL,
  actor      TEXT NOT NULL,
  details    JSONB NOT NULL DEFAULT '{}',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_persona_audit_log_persona ON persona_audit_log (persona_id, created_at DESC);
CREATE INDEX idx_persona_audit_log_created_at ON persona_audit_log (created_at DESC);

-- Every write notifies with the row's id: "persona_changed" for personas,
-- "audience_policy_changed" for audience policies.
CREATE OR REPLACE FUNCTION notify_persona_change() RETURNS TRIGGER AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('persona_changed', OLD.id::text);
    RETURN OLD;
  END IF;
  PERFORM pg_notify('persona_changed', NEW.id::text);
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER persona_changed_notify
  AFTER INSERT OR UPDATE OR DELETE ON personas
  FOR EACH ROW EXECUTE FUNCTION notify_persona_change();

CREATE OR REPLACE FUNCTION notify_audience_policy_change() RETURNS TRIGGER AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('audience_policy_changed', OLD.id::text);
    RETURN OLD;
  END IF;
  PERFORM pg_notify('audience_policy_changed', NEW.id::text);
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER audience_policy_changed_notify
  AFTER INSERT OR UPDATE OR DELETE ON audience_policies
  FOR EACH ROW EXECUTE FUNCTION notify_audience_policy_change();

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, depends_on, sort_order)
VALUES
  ('persona.audience.default_rate_limit_rpm', 'persona', 'Audience Rate Limit (RPM)',
   'Default requests per minute allowed to an audience sender', 'int', '10', '{"min": 1, "max": 1000}', '{}', 1000),
  ('persona.audience.default_rate_limit_rph', 'persona', 'Audience Rate Limit (RPH)',
   'Default requests per hour allowed to an audience sender', 'int', '60', '{"min": 1, "max": 10000}', '{}', 1010),
  ('persona.audience.default_memory_access', 'persona', 'Audience Memory Access',
   'Default memory access for audience (none or read_only)', 'enum', 'none', '{"enum": ["none", "read_only"]}', '{}', 1020),
  ('persona.audience.persist_memory', 'persona', 'Audience Persist Memory',
   'Whether conversations with audience senders are remembered', 'bool', 'false', '{}', '{}', 1030),
  ('persona.audience.max_response_tokens', 'persona', 'Audience Max Response Tokens',
   'Maximum tokens of an answer to an audience sender', 'int', '2000', '{"min": 100, "max": 16000}', '{}', 1040),
  ('persona.audience.prompt_guard_modifier', 'persona', 'Audience Prompt Guard Mod',
   'Sensitivity modifier for prompt guard on audience messages', 'float', '-0.2', '{"min": -1.0, "max": 0.0}', '{}', 1050),
  ('persona.operator.escalate_critical_to_owner', 'persona', 'Escalate Critical to Owner',
   'Whether critical tool calls of operators need the owner''s approval', 'bool', 'true', '{}', '{}', 1060),
  ('persona.resolution.cache_ttl_seconds', 'persona', 'Resolution Cache TTL',
   'Fallback TTL for persona resolution cache (seconds)', 'int', '60', '{"min": 5, "max": 3600}', '{}', 1070)
ON CONFLICT (key) DO NOTHING;

INSERT INTO schema_migrations (version) VALUES ('018_personas') ON CONFLICT (version) DO NOTHING;
