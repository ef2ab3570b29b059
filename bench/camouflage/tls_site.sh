# What the camouflage throughput runs share (sourced after
# bench/ss-plugins/obfs_common.sh): tls_site DIR BODY [LISTEN]
# starts nginx on core 5 as the real TLS 1.3 site "cover.test" (a fresh
# P-256 certificate in $TMP/DIR, the page BODY, LISTEN added to its listen
# line, such as "http2") and sets SITE to its port.
tls_site() {
  mkdir -p "$TMP/$1/www"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=cover.test \
    -addext subjectAltName=DNS:cover.test -keyout "$TMP/$1/key.pem" -out "$TMP/$1/cert.pem" >/dev/null 2>&1
  echo "$2" >"$TMP/$1/www/index.html"
  SITE=$(port)
  cat >"$TMP/$1/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $TMP/$1/nginx.pid;
error_log $TMP/$1/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $TMP/$1; proxy_temp_path $TMP/$1; fastcgi_temp_path $TMP/$1; uwsgi_temp_path $TMP/$1; scgi_temp_path $TMP/$1;
  server {
    listen 127.0.0.1:$SITE ssl ${3:-}; ssl_protocols TLSv1.3; root $TMP/$1/www;
    ssl_certificate $TMP/$1/cert.pem; ssl_certificate_key $TMP/$1/key.pem;
  }
}
CONF
  taskset -c 5 nginx -c "$TMP/$1/nginx.conf" -p "$TMP/$1" 2>/dev/null &
  PIDS="$PIDS $!"
  wait_port "$SITE"
}
