# The data partition as F2FS: the kernel's sysfs node of the instance, the block device it was
# found for, and how the device presents /data (the vendor fstab of kFirstMountTable).
# option: --f2fs[=NAME]     sysfs F2FS node /sys/fs/f2fs/NAME (default dm-5), /dev/block/NAME (mknod as root), /data shown as f2fs
# option: --data-fs=TYPE    /data shown as f2fs, ext4 or unknown (no /data line)

F2FS_NODE=
DATA_FS=

opt_f2fs() { F2FS_NODE=${1:-dm-5}; after_layout layout_f2fs; }
opt_data_fs() {
  case ${1:-} in
    f2fs|ext4|unknown) DATA_FS=$1 ;;
    *) die "--data-fs wants f2fs, ext4 or unknown" ;;
  esac
  after_layout layout_data_fs
}

# Every tunable of the node with a value a kernel shows after boot.
F2FS_TUNABLES='gc_booster 0
gc_mode 0
cp_interval 60
dirty_nats_ratio 10
discard_idle_interval 5
gc_idle 0
gc_idle_interval 5
gc_max_sleep_time 60000
gc_min_sleep_time 30000
gc_no_gc_sleep_time 300000
gc_urgent 0
gc_urgent_sleep_time 500
gc_urgent_high_remaining 0
donation_batch_min 64
donation_batch_max 256
donation_batch_pages 128
idle_interval 5
ram_thresh 10
ipu_policy 0x10
min_ipu_util 70
min_fsync_blocks 8
min_seq_blocks 512
min_hot_blocks 16
min_ssr_sections 32
min_ssr_section 32
reclaim_segments 4096
max_victim_search 4096
migration_granularity 1
migration_window_granularity 1
max_small_discards 0
max_ordered_discard 16
max_discard_request 8
min_discard_issue_time 50
mid_discard_issue_time 500
max_discard_issue_time 60000
discard_granularity 16
discard_io_aware 1
discard_io_aware_gran 512
discard_urgent_util 95
batched_trim_sections 2048
trim_sections 200
gc_remaining_trials 0
gc_segment_mode 0
gc_pin_file_thresh 2048
seq_file_ra_mul 16
max_io_bytes 0
data_io_flag 0
node_io_flag 0
max_roll_forward_node_blocks 0
last_age_weight 30
hot_data_age_threshold 262144
warm_data_age_threshold 2621440
compress_watermark 20
compress_percent 100
reserved_segments 0
reserved_pin_section 32
max_read_extent_count 10240
blkzone_alloc_policy 0
allocate_section_hint 0
allocate_section_policy 0
ckpt_thread_ioprio be,3
gc_no_zoned_gc_percent 60
gc_boost_zoned_gc_percent 25
gc_valid_thresh_ratio 95
gc_boost_gc_greedy 1
bggc_io_aware 0
adjust_lock_priority 0
lock_duration_priority 0
critical_task_priority 0
atgc_candidate_ratio 20
atgc_candidate_count 10
atgc_age_weight 60
atgc_age_threshold 604800
atgc_enabled 0
iostat_enable 0
iostat_period_ms 3000
ra_nid_pages 8
sec_fua_mode NONE'

# major:minor of the simulated block device: 254 (device mapper) and the name's trailing number.
f2fs_dev_numbers() {
  local n=${1##*[!0-9]}
  printf '254:%s' "${n:-0}"
}

layout_f2fs() {
  local node=$DIR/sys/fs/f2fs/$F2FS_NODE numbers
  numbers=$(f2fs_dev_numbers "$F2FS_NODE")
  mkd 0755 "$DIR/sys" "$DIR/sys/fs" "$DIR/sys/fs/f2fs" "$node" "$DIR/sys/fs/f2fs/features"
  : >"$DIR/sys/fs/f2fs/features/encryption"
  local name value
  while read -r name value; do printf '%s\n' "$value" >"$node/$name"; done <<<"$F2FS_TUNABLES"
  printf '%s\n' "$numbers" >"$node/dev"
  printf '%s\n' "$F2FS_NODE" >"$node/dev_name"
  echo 4096 >"$node/unusable"
  echo 512 >"$node/dirty_segments"
  echo 20000 >"$node/free_segments"
  echo 0 >"$node/moved_blocks_foreground"
  echo 0 >"$node/moved_blocks_background"
  echo 4096 >"$node/main_blkaddr"
  echo 1048576 >"$node/end_blkaddr"
  echo 0 >"$node/pending_discard"
  chmod 0644 "$node"/*
  mkd 0755 "$DIR/dev/block"
  if [[ -n $IS_ROOT ]]; then
    rm -f "$DIR/dev/block/$F2FS_NODE"
    mknod -m 0600 "$DIR/dev/block/$F2FS_NODE" b "${numbers%%:*}" "${numbers#*:}"
  fi
  [[ -n $DATA_FS ]] || { DATA_FS=f2fs; layout_data_fs; }
}

# The vendor fstab in its real field layout; "unknown" leaves /data out of it.
layout_data_fs() {
  local fstab=$DIR$(pconst kFirstMountTable) dev=/dev/block/${F2FS_NODE:-dm-5}
  mkd 0755 "$DIR/vendor" "${fstab%/*}"
  {
    echo "# Android fstab file."
    echo "/dev/block/bootdevice/by-name/system / ext4 ro,barrier=1 wait,slotselect,first_stage_mount"
    echo "/dev/block/bootdevice/by-name/metadata /metadata f2fs noatime,nosuid,nodev wait,check,formattable,first_stage_mount"
    case $DATA_FS in
      f2fs) echo "$dev /data f2fs noatime,nosuid,nodev,discard,fsync_mode=nobarrier latemount,wait,check,fileencryption=aes-256-xts" ;;
      ext4) echo "$dev /data ext4 noatime,nosuid,nodev,barrier=1 latemount,wait,check,fileencryption=aes-256-xts" ;;
    esac
    echo "/devices/platform/soc/8804000.sdhci/mmc_host* /storage/sdcard1 vfat nosuid,nodev wait,voldmanaged=sdcard1:auto"
  } >"$fstab"
  chmod 0644 "$fstab"
}
