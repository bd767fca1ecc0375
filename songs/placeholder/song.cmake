# Twenty beats at 100 beats per minute.
set(SONG_SCORE_ARGS --length 529200)
