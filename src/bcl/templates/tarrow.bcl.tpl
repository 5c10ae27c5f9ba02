bcl 4.1;

# The repository mirror: git reference advertisements, listings and packs
# are answered from its bare mirrors, which it clones and fetches from the
# upstream repository.

import std;
import cubby;

backend tarrow {
  .host = {{bclstring .BackendHost}};
  .port = {{bclstring .BackendPort}};
}

sub hb_mirror_backend {
  std.log("HB: Routing git request to mirror backend");
  # The remote as configured: its path, if any, is the base of the
  # repository path the client asked for.
  set bereq.http.HB-Remote-URL = hb_req.get("remote-url") + hb_req.get("remote-path");
  # The mirror refreshes by age; a client must not make it ask the origin.
  unset bereq.http.BAC-Uncacheable;
  set bereq.backend = tarrow;
}
