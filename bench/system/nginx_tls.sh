# Sourced by the runs of bench/system: nginx over TLS on core 1 serving
# $DIR/www on 127.0.0.1:$1 with the certificate $2 and key $3; returns once
# it answers (checked with the CA file $4). Sets NGINX_PID.
start_nginx() {
  cat > "$DIR/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $DIR/nginx.pid; error_log $DIR/error.log warn;
events { worker_connections 256; }
http { access_log off; sendfile on;
  client_body_temp_path $DIR/b; proxy_temp_path $DIR/p; fastcgi_temp_path $DIR/f; uwsgi_temp_path $DIR/u;
  scgi_temp_path $DIR/s;
  server { listen 127.0.0.1:$1 ssl; ssl_certificate $2; ssl_certificate_key $3; root $DIR/www; } }
CONF
  taskset -c 1 nginx -p "$DIR/" -c "$DIR/nginx.conf" -e "$DIR/error.log" &
  NGINX_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null --cacert "$4" "https://localhost:$1/" && return 0; sleep 0.1; done
  return 1
}
