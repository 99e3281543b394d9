# Renders the comparison chart: requests/s and p99 latency per server, grouped by client count.
# usage: gnuplot -e "data='DATA'; servers=N; out='PNG'; title='TEXT'" bench/tcp/chart.gp
set terminal pngcairo size 1100,460 font "sans,10" noenhanced
set output out
set multiplot layout 1,2 title title
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top left
set xlabel "concurrent clients"
set yrange [0:*]

set title "requests per second (higher is better)"
plot for [i=2:servers+1] data using i:xtic(1) title columnheader(i)

# Log scale: p99 spans from tens of microseconds to tens of milliseconds.
set title "p99 latency, ms, log scale (lower is better)"
set logscale y
set yrange [0.01:*]
plot for [i=servers+2:2*servers+1] data using i:xtic(1) title columnheader(i)
unset multiplot
