# The data partition as F2FS, laid out as a phone has it: a dm device (dm-5) over the userdata
# partition (sda31), by-name links, /sys/dev/block and /sys/class/block entries, a second F2FS
# node for /metadata (sda27), a hardware-named vendor fstab with an ext4 /data line before the
# f2fs one, and the device's own mount table (fixtures/mountinfo) that the fake mount edits.
# option: --f2fs[=NAME]     F2FS node /sys/fs/f2fs/NAME (default dm-5) over sda31, the /metadata node sda27, /data shown as f2fs
# option: --data-fs=TYPE    /data shown as f2fs, ext4 or unknown (no /data line)
# option: --data-options=OPTS  the file-system options /data is mounted with (fixtures/mountinfo)

F2FS_NODE=
DATA_FS=
DATA_OPTIONS='rw,lazytime,seclabel,background_gc=on,nogc_merge,discard,no_heap,user_xattr,inline_xattr,acl,inline_data,inline_dentry,flush_merge,barrier,extent_cache,mode=adaptive,active_logs=6,reserve_root=32768,resuid=0,resgid=1065,inlinecrypt,alloc_mode=default,checkpoint_merge,fsync_mode=nobarrier,atgc,memory=normal'
FSTAB_NAME=fstab.mt6983
UFS=platform/soc/112b0000.ufshci

opt_f2fs() { F2FS_NODE=${1:-dm-5}; after_layout layout_f2fs; }
opt_data_fs() {
  case ${1:-} in
    f2fs|ext4|unknown) DATA_FS=$1 ;;
    *) die "--data-fs wants f2fs, ext4 or unknown" ;;
  esac
  after_layout layout_data_fs
}
# option: --fstrim          an fstrim program in /system/bin (a stock phone has none)
opt_fstrim() { after_layout make_tool fstrim "$DIR/system/bin/fstrim" fstrim; }
opt_data_options() { [[ -n ${1:-} ]] || die "--data-options wants the options"; DATA_OPTIONS=$1; }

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
gc_urgent GC_NORMAL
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
gc_segment_mode GC_NORMAL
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

# major:minor of the node's device: 254 (device mapper) and the name's trailing number for a dm
# device, else 8 (SCSI disk, as UFS shows) and the partition number.
f2fs_dev_numbers() {
  local n=${1##*[!0-9]}
  if [[ $1 == dm-* ]]; then printf '254:%s' "${n:-0}"; else printf '8:%s' "${n:-0}"; fi
}

# A block device node: the real thing as root, a placeholder file otherwise.
block_node() {
  local name=$1 numbers=$2
  rm -f "$DIR/dev/block/$name"
  if [[ -n $IS_ROOT ]]; then
    mknod -m 0600 "$DIR/dev/block/$name" b "${numbers%%:*}" "${numbers#*:}"
  else
    : >"$DIR/dev/block/$name"
  fi
}

# A sysfs F2FS node as current kernels show it: no dev, dev_name or end_blkaddr.
f2fs_node() {
  local node=$1 blocks=$2 segments=$3 name value
  mkd 0755 "$node"
  while read -r name value; do printf '%s\n' "$value" >"$node/$name"; done <<<"$F2FS_TUNABLES"
  echo "$blocks" >"$node/unusable"
  echo "$segments" >"$node/dirty_segments"
  echo 20000 >"$node/free_segments"
  echo 0 >"$node/moved_blocks_foreground"
  echo 0 >"$node/moved_blocks_background"
  echo 4096 >"$node/main_blkaddr"
  echo 0 >"$node/pending_discard"
  chmod 0644 "$node"/*
}

# The kernel's block device entries of one device: /sys/dev/block/MAJ:MIN and /sys/class/block.
sys_block() {
  local name=$1 numbers=$2 devpath=$3
  mkd 0755 "$DIR/sys/$devpath"
  echo "$numbers" >"$DIR/sys/$devpath/dev"
  ln -sfn "../../$devpath" "$DIR/sys/dev/block/$numbers"
  ln -sfn "../../$devpath" "$DIR/sys/class/block/$name"
}

layout_f2fs() {
  local numbers part=sda31 meta=sda27 ufs_block=devices/$UFS/host0/target0:0:0/0:0:0:0/block/sda
  numbers=$(f2fs_dev_numbers "$F2FS_NODE")
  mkd 0755 "$DIR/sys" "$DIR/sys/fs" "$DIR/sys/fs/f2fs" "$DIR/sys/fs/f2fs/features" "$DIR/sys/dev" \
    "$DIR/sys/dev/block" "$DIR/sys/class" "$DIR/sys/class/block" "$DIR/dev/block" \
    "$DIR/dev/block/platform" "$DIR/dev/block/${UFS%/*}" "$DIR/dev/block/$UFS" "$DIR/dev/block/$UFS/by-name"
  : >"$DIR/sys/fs/f2fs/features/encryption"
  f2fs_node "$DIR/sys/fs/f2fs/$F2FS_NODE" 4096 512
  f2fs_node "$DIR/sys/fs/f2fs/$meta" 96 12
  sys_block sda27 8:27 "$ufs_block/sda27"
  block_node sda27 8:27
  if [[ $F2FS_NODE == dm-* ]]; then
    # The data partition and the dm device over it (metadata encryption).
    sys_block "$part" 8:31 "$ufs_block/$part"
    sys_block "$F2FS_NODE" "$numbers" "devices/virtual/block/$F2FS_NODE"
    mkd 0755 "$DIR/sys/devices/virtual/block/$F2FS_NODE/dm" "$DIR/sys/devices/virtual/block/$F2FS_NODE/slaves" \
      "$DIR/sys/$ufs_block/$part/holders"
    echo userdata >"$DIR/sys/devices/virtual/block/$F2FS_NODE/dm/name"
    ln -sfn "../../../../../../../../../../virtual/block/$F2FS_NODE" "$DIR/sys/$ufs_block/$part/holders/$F2FS_NODE"
    ln -sfn "../../../../$UFS/host0/target0:0:0/0:0:0:0/block/sda/$part" "$DIR/sys/devices/virtual/block/$F2FS_NODE/slaves/$part"
    block_node "$part" 8:31
    block_node "$F2FS_NODE" "$numbers"
  else
    part=$F2FS_NODE
    sys_block "$part" "$numbers" "$ufs_block/$part"
    block_node "$part" "$numbers"
  fi
  ln -sfn "../../../../$part" "$DIR/dev/block/$UFS/by-name/userdata"
  ln -sfn "../../../../$meta" "$DIR/dev/block/$UFS/by-name/metadata"
  ln -sfn "$UFS/by-name" "$DIR/dev/block/by-name"
  ln -sfn "$UFS" "$DIR/dev/block/bootdevice"
  [[ -n $DATA_FS ]] || { DATA_FS=f2fs; layout_data_fs; }
}

# The vendor fstab in its real field layout (devices that may format /data either way list ext4
# first), and the live mount table; "unknown" leaves /data out of both.
layout_data_fs() {
  local fstab=$DIR/vendor/etc/$FSTAB_NAME node=${F2FS_NODE:-dm-5} numbers
  numbers=$(f2fs_dev_numbers "$node")
  mkd 0755 "$DIR/vendor" "$DIR/vendor/etc"
  {
    echo "# Android fstab file."
    echo "system /system ext4 ro,barrier=1 wait,slotselect,avb=vbmeta_system,logical,first_stage_mount"
    echo "/dev/block/by-name/metadata /metadata f2fs noatime,nosuid,nodev,discard wait,check,formattable,first_stage_mount"
    if [[ $DATA_FS != unknown ]]; then
      echo "/dev/block/by-name/userdata /data ext4 noatime,nosuid,nodev,noauto_da_alloc,discard latemount,wait,check,quota,formattable,fileencryption=aes-256-xts:aes-256-cts:v2,keydirectory=/metadata/vold/metadata_encryption"
      echo "/dev/block/by-name/userdata /data f2fs noatime,nosuid,nodev,discard,reserve_root=32768,resgid=1065,fsync_mode=nobarrier,inlinecrypt latemount,wait,check,quota,reservedsize=128M,formattable,resize,checkpoint=fs,fileencryption=aes-256-xts:aes-256-cts:v2+inlinecrypt_optimized,keydirectory=/metadata/vold/metadata_encryption"
    fi
    echo "/devices/platform/externdevice* auto auto defaults voldmanaged=sdcard1:auto,encryptable=userdata"
  } >"$fstab"
  chmod 0644 "$fstab"
  {
    echo "22 1 253:6 / / ro,relatime shared:1 - ext4 /dev/block/dm-6 ro,seclabel"
    echo "23 22 0:6 / /dev rw,nosuid,relatime shared:2 - tmpfs tmpfs rw,seclabel,size=5838716k,nr_inodes=1459679,mode=755"
    echo "24 22 0:20 / /proc rw,relatime shared:11 - proc proc rw,gid=3009,hidepid=invisible"
    echo "61 22 8:27 / /metadata rw,nosuid,nodev,noatime shared:29 - f2fs /dev/block/sda27 rw,lazytime,seclabel,background_gc=on,nogc_merge,discard,no_heap,user_xattr,inline_xattr,acl,inline_data,inline_dentry,flush_merge,barrier,extent_cache,mode=adaptive,active_logs=6,alloc_mode=default,checkpoint_merge,fsync_mode=posix,memory=normal"
    case $DATA_FS in
      f2fs) echo "136 22 $numbers / /data rw,nosuid,nodev,noatime shared:63 - f2fs /dev/block/$node $DATA_OPTIONS" ;;
      ext4) echo "136 22 $numbers / /data rw,nosuid,nodev,noatime shared:63 - ext4 /dev/block/$node rw,seclabel,resgid=1065,errors=panic" ;;
    esac
  } >"$FIX/mountinfo"
  chmod 0644 "$FIX/mountinfo"
}
