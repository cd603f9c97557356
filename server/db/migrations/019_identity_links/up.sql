-- Further channel identities of a persona.

CREATE TABLE identity_links (
  id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  persona_id   UUID NOT NULL REFERENCES personas (id) ON DELETE CASCADE,
  channel_type TEXT NOT NULL,
  account_id   TEXT NOT NULL,
  sender_id    TEXT NOT NULL,
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  CONSTRAINT identity_links_sender_unique UNIQUE (channel_type, account_id, sender_id)
);
CREATE INDEX idx_identity_links_persona ON identity_links (persona_id, created_at);

-- Every write notifies "identity_link_changed" with the link's persona id.
CREATE OR REPLACE FUNCTION notify_identity_link_change() RETURNS TRIGGER AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('identity_link_changed', OLD.persona_id::text);
    RETURN OLD;
  END IF;
  PERFORM pg_notify('identity_link_changed', NEW.persona_id::text);
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER identity_link_changed_notify
  AFTER INSERT OR UPDATE OR DELETE ON identity_links
  FOR EACH ROW EXECUTE FUNCTION notify_identity_link_change();

INSERT INTO schema_migrations (version) VALUES ('019_identity_links') ON CONFLICT (version) DO NOTHING;
