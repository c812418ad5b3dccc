#!/bin/sh
# Stands in front of the accessibility bus's launcher and takes a few seconds before it
# starts it, as a busy session may; the toolkit waits for that bus during its own start.
# Marks the session's runtime directory when it is asked and when the bus is on its way.
touch "$XDG_RUNTIME_DIR/accessibility-bus-asked"
sleep 4
touch "$XDG_RUNTIME_DIR/accessibility-bus-starting"
exec /usr/libexec/at-spi-bus-launcher
