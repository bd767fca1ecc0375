# 10391372 samples: 392.7 beats at 100 beats per minute.
set(SONG_SCORE_ARGS --length 10391372)
