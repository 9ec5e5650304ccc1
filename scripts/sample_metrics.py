#!/usr/bin/env python3
"""Writes a sample metrics file: sample_metrics.py FILE INSTANCE ROWS

One instance's metrics, one row per second (every other row half a second later) from
2024-01-31 10:00:00 plus INSTANCE hours, five metric names (one with quotes in it), every 97th
value empty; a header row first. The same arguments give the same bytes."""
import datetime
import random
import sys

path, instance, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(instance)
start = datetime.datetime(2024, 1, 31, 10, 0, 0) + datetime.timedelta(hours=instance)
names = ["cpu.user", "cpu.system", "mem.used", "disk.read_bytes", "net.rx \"eth0\""]
with open(path, "w") as f:
    f.write("instance_id,metric_dt,metric_name,metric_value\n")
    for i in range(rows):
        t = start + datetime.timedelta(seconds=i, microseconds=500000 * (i % 2))
        name = names[i % len(names)].replace('"', '""')
        value = "" if i % 97 == 0 else f"{random.uniform(0, 1e6):.6f}"
        f.write(f"{instance},{t:%Y-%m-%d %H:%M:%S.%f},\"{name}\",{value}\n")
