from quarnel_play.cli import main

raise SystemExit(main())
