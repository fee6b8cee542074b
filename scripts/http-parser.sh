#!/usr/bin/env bash
# Placeholder until the HTTP parser is built: nothing to fetch yet.
exit 0
