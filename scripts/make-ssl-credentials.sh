#!/bin/sh
# Creates a self-signed certificate and its private key in one PEM file for
# the SSL command sessions: the certificate block first, then the key block.
#
# Usage: make-ssl-credentials.sh [--force] [FILE [OWNER[:GROUP]]]
#   FILE   default /etc/Burnerd/ssl-internal.pem (the daemon's internal
#          credentials; name the file ssl.pem in the configuration directory
#          to make it the certificate file that clients are told about)
#   OWNER  account that may read the file (the daemon's user); default: the
#          caller
# An existing file is kept unless --force is given. The file is readable by
# its owner only: it holds the private key.
set -eu

force=no
if [ "${1:-}" = "--force" ]; then
    force=yes
    shift
fi
file=${1:-/etc/Burnerd/ssl-internal.pem}
owner=${2:-}
subject=${SSL_SUBJECT:-/CN=$(hostname 2>/dev/null || echo localhost)}
days=${SSL_DAYS:-3650}

if [ -e "$file" ] && [ "$force" != yes ]; then
    echo "$file exists; keeping it (use --force to replace it)"
    exit 0
fi

dir=$(dirname "$file")
mkdir -p "$dir"
umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/burnerd-ssl.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days "$days" \
    -subj "$subject" -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log" || {
    cat "$work/openssl.log" >&2
    echo "openssl could not create the credentials" >&2
    exit 1
}
# Certificate block, then the key block, with nothing between them.
cat "$work/cert.pem" "$work/key.pem" > "$work/pair.pem"
chmod 600 "$work/pair.pem"
mv -f "$work/pair.pem" "$file"
if [ -n "$owner" ]; then
    chown "$owner" "$file"
fi
echo "created $file"
