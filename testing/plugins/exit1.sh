#!/bin/sh
# A test plugin that fails at once: it exits with status 1 before any answer.
exit 1
