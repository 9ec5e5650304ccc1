# The metrics file of the benchmarks and its loader configuration, for sourcing.
#
# write_metrics_csv ROWS PATH writes ROWS rows
# of integer instance id (always 42), timestamp (ten rows a second from 2024-01-31 10:00:00,
# microseconds random), double precision and a 12-30 character text, after a header row. The
# same seed gives the same bytes on every run.
write_metrics_csv() {
  awk -v rows="$1" 'BEGIN {
    srand(42)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"
    pool = ""
    for (i = 0; i < 4096; i++) pool = pool substr(letters, int(rand() * 63) + 1, 1)
    print "instance_id,metric_dt,value,label"
    t = 1706695200  # 2024-01-31 10:00:00 UTC
    for (i = 0; i < rows; i++) {
      s = t + int(i / 10)
      printf "%d,%s.%06d,%.6f,%s\n", 42, strftime("%Y-%m-%d %H:%M:%S", s, 1), int(rand() * 1000000),
             rand() * 2000 - 1000, substr(pool, int(rand() * 4000) + 1, 12 + int(rand() * 19))
    }
  }' > "$2"
}

# write_metrics_tarn_yml PATH [CHUNK_SIZE] writes the loader configuration of that file: two
# workers, checksums, general.chunk_size when given (else the loader's default).
write_metrics_tarn_yml() {
  {
    echo "general:"
    echo "  threads: 2"
    if [[ -n "${2:-}" ]]; then echo "  chunk_size: $2"; fi
    cat <<YAML
  checksum: true
output:
  oid: 1
table:
  name: metrics
  fields:
    instance_id: integer
    metric_dt: timestamp
    value: double precision
    label: text
data_source:
  csv:
    delimiter: ","
YAML
  } > "$1"
}
